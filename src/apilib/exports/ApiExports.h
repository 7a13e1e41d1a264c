/* The two exports of the server's API library, as the library defines them
   and as a caller that loads the library at run time takes their types
   (decltype of these declarations), so both sides are checked against one
   signature. C and C++; all texts are NUL-terminated 8-bit strings. */
#ifndef CORVANE_API_EXPORTS_H
#define CORVANE_API_EXPORTS_H

#ifdef __cplusplus
#define CORVANE_API_NOEXCEPT noexcept
extern "C" {
#else
#define CORVANE_API_NOEXCEPT
#endif

/* Object call: handle, method, name and four parameters (a null pointer reads
   as an empty text). The answer is a text that the caller hands back to
   corvane_freeresult; null only when no memory could be had. */
__attribute__((visibility("default"))) char* corvane_apiobjectcall(const char* handle, const char* method,
                                                                   const char* name, const char* p1,
                                                                   const char* p2, const char* p3,
                                                                   const char* p4) CORVANE_API_NOEXCEPT;

/* Frees an answer of corvane_apiobjectcall; null is ignored. */
__attribute__((visibility("default"))) void corvane_freeresult(char* result) CORVANE_API_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
