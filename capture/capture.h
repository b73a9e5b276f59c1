/* The boundary between the caption pipeline and the native capture module.
 * Only scalars, raw pointers and NUL-terminated UTF-8 strings cross it; the
 * module's own types stay behind the opaque CaptureHandle. Both sides include
 * this header, so either can be replaced by anything that keeps the contract. */
#ifndef SONALINE_CAPTURE_H
#define SONALINE_CAPTURE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One lane's running capture. Allocated by start_capture with the system
 * allocator, never null, owned by the caller until stop_capture frees it. */
typedef struct CaptureHandle CaptureHandle;

/* Receives each converted chunk: 16 kHz mono 32-bit float samples, valid only
 * during the call. samples == NULL (count 0) means the capture failed or did
 * not start. Called only from the module's capture tasks, never from inside
 * one of the four functions below. */
typedef void (*OnSamplesCallback)(uint64_t token, int32_t lane, const float *samples, int32_t count);

/* The input device list as a compact JSON array of {"uid","name","primary"};
 * "[]" without devices, NULL only when the JSON writer fails. The string comes
 * from strdup: release it with free. Keeps no state; any thread. */
char *list_inputs(void);

/* Creates the lane's capture as a task and returns without waiting for it.
 * lane 0 is computer audio (uid ignored), lane 1 the microphone named by uid.
 * uid is borrowed for the call only. */
CaptureHandle *start_capture(uint64_t token, int32_t lane, const char *uid, OnSamplesCallback callback);

/* Cancels the capture and frees the handle without waiting for the capture to
 * end. A stopped capture makes no callback for its end, though a callback that
 * was already under way may still arrive afterwards with the old token. */
void stop_capture(CaptureHandle *handle);

/* Copies the overlay lines text (a JSON array of two rows or nulls) and
 * returns; the floating panel is updated later on the main thread, in call
 * order. json is borrowed for the call only. */
void show_overlay(const char *json);

#ifdef __cplusplus
}
#endif

#endif
