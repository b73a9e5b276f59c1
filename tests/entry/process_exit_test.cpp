// The process ends cleanly while a worker is inside a transcription: it
// waits for a worker that ends, and does not destroy the globals under one
// that does not.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

struct Outcome {
    int status;
    std::string out;
};

Outcome run_probe(const std::string& mode) {
    // A process that hangs in its exit is killed, and fails the test, rather than holding it.
    const std::string command = std::string("timeout -s KILL 120 '") + EXIT_PROBE + "' " + mode + " </dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {-1, ""};
    std::string out;
    std::array<char, 256> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    const int raw = ::pclose(pipe);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
}

}  // namespace

TEST(ProcessExit, WaitsForAWorkerThatEndsBeforeDestroyingTheGlobals) {
    const Outcome r = run_probe("ends");
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "worker ended\nstatics destroyed\n");
}

TEST(ProcessExit, AWorkerThatDoesNotEndKeepsTheGlobalsAlive) {
    // The process still ends, with main's status, but without static destruction.
    const Outcome r = run_probe("stuck");
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "");
}

TEST(ProcessExit, StoppedCapturesAreWaitedForLikeTheWorker) {
    // After the worker, the process waits for the captures it stopped; one
    // that does not end keeps the globals alive as a worker would.
    const Outcome ended = run_probe("capture-ends");
    EXPECT_EQ(ended.status, 7);
    EXPECT_EQ(ended.out, "worker ended\ncaptures waited\nstatics destroyed\n");
    const Outcome stuck = run_probe("capture-stuck");
    EXPECT_EQ(stuck.status, 7);
    EXPECT_EQ(stuck.out, "worker ended\n");
}
