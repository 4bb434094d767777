/* The C boundary of the client module: JSON text in, JSON text out.
 *
 * Every text result is a NUL-terminated UTF-8 buffer that the caller owns and hands back to
 * lc_release. A failure is the object {"code": "<code>", "error": "<sentence>"}: the code for
 * programs, the sentence for people; nothing throws across. Numbers
 * whose magnitude exceeds 2^53 - 1 are refused both ways, since the page holds numbers as
 * doubles and would silently round them. */
#ifndef LIBCLIENT_ABI_H
#define LIBCLIENT_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Buffers the page writes its arguments into; lc_release frees those and every result. */
char* lc_alloc(size_t size);
void lc_release(char* buffer);

/* Builds an instance of the named class from its constructor arguments (a JSON value, or an
 * empty text for none): {"handle": n} with n > 0. */
char* lc_new(const char* class_name, size_t class_name_size, const char* args, size_t args_size);
/* Calls one method of a live instance with one JSON argument (an empty text for none). */
char* lc_call(uint32_t handle, const char* method, size_t method_size, const char* arg,
              size_t arg_size);
/* Frees an instance; an unknown or already freed handle is ignored. */
void lc_delete(uint32_t handle);
/* Calls one stateless function. */
char* lc_function(const char* name, size_t name_size, const char* arg, size_t arg_size);

#ifdef __cplusplus
}
#endif

#endif
