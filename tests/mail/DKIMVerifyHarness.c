/* Verifies the first DKIM signature of message files with libopendkim,
 * the keys taken from a query file ("selector._domainkey.domain" and the
 * TXT record on each line), so that no DNS is asked.
 *   dkim_verify_harness <query file> <message file>...
 * One line per message: "PASS", or "FAIL " and the library's reason. */
#include <opendkim/dkim.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int VerifyOne(DKIM_LIB* lib, const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) {
        printf("FAIL cannot open %s\n", path);
        return 1;
    }
    DKIM_STAT status = DKIM_STAT_OK;
    DKIM* dkim = dkim_verify(lib, (const unsigned char*)"harness", NULL, &status);
    if (!dkim) {
        printf("FAIL dkim_verify: %s\n", dkim_getresultstr(status));
        fclose(f);
        return 1;
    }
    unsigned char buffer[65536];
    size_t n;
    status = DKIM_STAT_OK;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0 && status == DKIM_STAT_OK) status = dkim_chunk(dkim, buffer, n);
    fclose(f);
    if (status == DKIM_STAT_OK) status = dkim_chunk(dkim, NULL, 0);
    if (status == DKIM_STAT_OK) status = dkim_eom(dkim, NULL);
    int failed = 1;
    DKIM_SIGINFO* sig = dkim_getsignature(dkim);
    if (status == DKIM_STAT_OK && sig && DKIM_SIG_CHECK(sig)) {
        printf("PASS\n");
        failed = 0;
    } else {
        printf("FAIL %s; %s; body hash %s\n", dkim_getresultstr(status),
               sig ? dkim_sig_geterrorstr(dkim_sig_geterror(sig)) : "no signature",
               sig && dkim_sig_getbh(sig) == DKIM_SIGBH_MATCH ? "matches" : "differs");
    }
    dkim_free(dkim);
    return failed;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <query file> <message>...\n", argv[0]);
        return 2;
    }
    DKIM_LIB* lib = dkim_init(NULL, NULL);
    if (!lib) return 2;
    unsigned int method = DKIM_QUERY_FILE;
    dkim_options(lib, DKIM_OP_SETOPT, DKIM_OPTS_QUERYMETHOD, &method, sizeof method);
    dkim_options(lib, DKIM_OP_SETOPT, DKIM_OPTS_QUERYINFO, argv[1], strlen(argv[1]));
    int failures = 0;
    for (int i = 2; i < argc; ++i) failures += VerifyOne(lib, argv[i]);
    dkim_close(lib);
    return failures == 0 ? 0 : 1;
}
