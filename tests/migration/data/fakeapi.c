/* A stand-in server API library for the tool's tests: it answers the tool's
   calls for one account "ann@g.test", but the answers the test names in
   FAKEAPI_MODE go wrong:
     "folders"  - the folder list is garbage;
     "add"      - every second contact is refused (empty answer);
     "null"     - every answer is a null pointer;
     "zero"     - every object creation answers "0";
     "true"     - "substituteuser" answers "true" instead of "1".
   Built with FAKEAPI_NO_FREE it lacks the export corvane_freeresult.
   With FAKEAPI_LOG set, every call is appended to that file as one line of
   its seven texts joined by "|" (CR and LF written as \r and \n). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "apilib/exports/ApiExports.h"

static int next_calls = 0;
static int adds = 0;

static char* dup(const char* s) {
    char* p = malloc(strlen(s) + 1);
    if (p) strcpy(p, s);
    return p;
}

static int is(const char* a, const char* b) { return strcmp(a, b) == 0; }

static void log_text(FILE* f, const char* s) {
    if (!s) {
        fputs("<null>", f);
        return;
    }
    for (; *s; ++s) {
        if (*s == '\r') fputs("\\r", f);
        else if (*s == '\n') fputs("\\n", f);
        else fputc(*s, f);
    }
}

static void log_call(const char* args[7]) {
    const char* name = getenv("FAKEAPI_LOG");
    FILE* f = name && *name ? fopen(name, "a") : NULL;
    int i;
    if (!f) return;
    for (i = 0; i < 7; ++i) {
        if (i) fputc('|', f);
        log_text(f, args[i]);
    }
    fputc('\n', f);
    fclose(f);
}

__attribute__((visibility("default"))) char* corvane_apiobjectcall(const char* h, const char* m, const char* n,
                                                                   const char* p1, const char* p2,
                                                                   const char* p3, const char* p4) {
    const char* mode = getenv("FAKEAPI_MODE");
    const char* args[7] = {h, m, n, p1, p2, p3, p4};
    log_call(args);
    if (!mode) mode = "";
    if (is(mode, "null")) return NULL;
    if (is(h, "0") && is(mode, "zero")) return dup("0");
    if (is(h, "0")) return dup(is(n, "CorvaneServer.APIObject") ? "1" : is(n, "CorvaneServer.Groupware") ? "2" : "3");
    if (is(m, "GetProperty")) {
        if (is(n, "U_Type")) return dup("0");
        if (is(n, "U_EmailAlias")) return dup("ann;a");
        return dup("x");
    }
    if (is(m, "GetDomainList")) return dup("g.test");
    if (is(m, "FindInit")) return dup("TRUE");
    if (is(m, "FindNext")) return dup(next_calls++ == 0 ? "true" : "false");
    if (is(m, "FindDone")) return dup("");
    if (is(m, "Open")) return dup("True");
    if (is(m, "FunctionCall")) {
        if (is(n, "loginuser")) return dup("session");
        if (is(n, "substituteuser")) return dup(is(mode, "true") ? "true" : "1");
        if (is(n, "opengroup")) return dup("group");
        if (is(n, "getfolderlist"))
            return dup(is(mode, "folders") ? "\x01\x02&&garbage\r\n%%%&C&1&\r\n"
                                           : "fdrtype&FDR_DEFAULT&fdr_id&\r\nE&1&Calendar&\r\nC&1&My%20Contacts&\r\n");
        if (is(n, "OpenFolder")) return dup(is(p2, "My Contacts") ? "folder" : "");
        if (is(n, "addvcard")) return dup(is(mode, "add") && (adds++ % 2) ? "" : "item");
        if (is(n, "LogoutUser")) return dup("");
    }
    return dup("");
}

#ifndef FAKEAPI_NO_FREE
__attribute__((visibility("default"))) void corvane_freeresult(char* r) { free(r); }
#endif
