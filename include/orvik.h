/* The inference library's public C interface: model loading, contexts,
 * decoding, vocabulary, sampling and the library's log routing. */
#ifndef ORVIK_H
#define ORVIK_H

#include "vexo.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- basic types --------------------------------------------------------- */

typedef int32_t orvik_token;  /* token id of the vocabulary */
typedef int32_t orvik_pos;    /* position of a token in its sequence */
typedef int32_t orvik_seq_id; /* sequence id inside a context */

#define ORVIK_TOKEN_NULL -1 /* no such token */

/* ---- logging --------------------------------------------------------------- */

/* Routes the log messages of this library and of the tensor library to log_callback; NULL restores the default writers (stderr). */
void orvik_log_set(vexo_log_callback log_callback, void * user_data);

#ifdef __cplusplus
}
#endif

#endif /* ORVIK_H */
