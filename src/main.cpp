// Process entry. The desktop window and the offline self-test are not built
// yet, so the program says so instead of pretending to run.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--check-models") == 0) {
        std::fprintf(stderr, "The offline self-test is not available in this build yet.\n");
        return 1;
    }
    std::fprintf(stderr,
                 "Sonaline: the caption pipeline is built and tested, but the desktop window "
                 "and audio capture are not available in this build yet.\n");
    return 0;
}
