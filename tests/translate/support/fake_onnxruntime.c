/* A stand-in ONNX Runtime library for the loader's failure paths: it reports
   FAKE_VERSION and has no API table to give, or (FAKE_NO_ENTRY) lacks the
   entry point altogether. */
#include <stddef.h>

#include <onnxruntime_c_api.h>

static const OrtApi* get_api(uint32_t version) {
    (void)version;
    return NULL;
}

static const char* version_string(void) { return FAKE_VERSION; }

static const OrtApiBase base = {get_api, version_string};

#ifndef FAKE_NO_ENTRY
const OrtApiBase* OrtGetApiBase(void) { return &base; }
#else
const OrtApiBase* SomethingElse(void) { return &base; }
#endif
