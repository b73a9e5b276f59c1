// A lane's utterance audio, shared with the jobs cut from it instead of
// copied under the session lock. A job sees the first samples of the buffer
// as they were when it was queued: the lane only appends after them, and
// before it changes or drops samples a job may still see it moves to a fresh
// buffer, leaving the old one to the jobs.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace sonaline {

// The audio of one job: the first size() samples of a shared buffer, or
// samples of its own.
class JobSamples {
public:
    JobSamples() = default;
    JobSamples(std::vector<float> samples);  // NOLINT: jobs are also made from plain samples
    JobSamples(std::shared_ptr<std::vector<float>> buffer, std::size_t size);

    std::size_t size() const { return size_; }
    const float* data() const { return data_; }

    // The samples as a vector of their own: taken over when nothing else
    // holds the buffer any more, copied otherwise.
    std::vector<float> release() &&;

private:
    std::shared_ptr<std::vector<float>> buffer_;
    const float* data_ = nullptr;  // fixed when the job is made, so reading it never touches the vector
    std::size_t size_ = 0;
};

class SegmentBuffer {
public:
    // Room for the longest utterance, so that appending never moves samples a job sees.
    static constexpr std::size_t CAPACITY = 112000;

    SegmentBuffer() = default;
    SegmentBuffer(const SegmentBuffer& other);  // a copy of the samples, shared with no job
    SegmentBuffer& operator=(const SegmentBuffer& other);
    SegmentBuffer(SegmentBuffer&&) noexcept = default;
    SegmentBuffer& operator=(SegmentBuffer&&) noexcept = default;

    std::size_t size() const { return buffer_ ? buffer_->size() : 0; }
    bool empty() const { return size() == 0; }
    float operator[](std::size_t i) const { return (*buffer_)[i]; }
    bool operator==(const SegmentBuffer& other) const;

    void append(const float* samples, std::size_t count);
    void drop_front(std::size_t count);
    // Empties the segment; its storage is kept unless a job holds it.
    void clear();
    // The samples so far, for a job; nothing is copied.
    JobSamples share() const;

private:
    bool shared() const;
    void fresh(std::size_t keep_from);

    std::shared_ptr<std::vector<float>> buffer_;
};

}  // namespace sonaline
