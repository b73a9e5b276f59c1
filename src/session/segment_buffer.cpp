#include "segment_buffer.h"

#include <algorithm>
#include <atomic>

namespace sonaline {

JobSamples::JobSamples(std::vector<float> samples)
    : buffer_(std::make_shared<std::vector<float>>(std::move(samples))),
      data_(buffer_->data()),
      size_(buffer_->size()) {}

JobSamples::JobSamples(std::shared_ptr<std::vector<float>> buffer, std::size_t size)
    : buffer_(std::move(buffer)), data_(buffer_ ? buffer_->data() : nullptr), size_(buffer_ ? size : 0) {}

namespace {

// Whether others still hold the buffer. When none does, the fence orders
// their last reads and writes (before they let go) before what comes next.
bool held_by_others(const std::shared_ptr<std::vector<float>>& buffer) {
    if (buffer.use_count() > 1) return true;
    std::atomic_thread_fence(std::memory_order_acquire);
    return false;
}

}  // namespace

std::vector<float> JobSamples::release() && {
    if (!buffer_) return {};
    // Once alone, the job keeps the buffer: the lane has let go and cannot take it back.
    if (!held_by_others(buffer_)) {
        std::vector<float> own = std::move(*buffer_);
        own.resize(size_);
        buffer_.reset();
        return own;
    }
    std::vector<float> copy(data_, data_ + size_);
    buffer_.reset();
    return copy;
}

SegmentBuffer::SegmentBuffer(const SegmentBuffer& other) {
    if (other.buffer_) {
        buffer_ = std::make_shared<std::vector<float>>();
        buffer_->reserve(std::max(CAPACITY, other.size()));
        buffer_->assign(other.buffer_->begin(), other.buffer_->end());
    }
}

SegmentBuffer& SegmentBuffer::operator=(const SegmentBuffer& other) {
    if (this != &other) *this = SegmentBuffer(other);
    return *this;
}

bool SegmentBuffer::operator==(const SegmentBuffer& other) const {
    if (empty() || other.empty()) return empty() == other.empty();
    return *buffer_ == *other.buffer_;
}

void SegmentBuffer::fresh(std::size_t keep_from) {
    auto next = std::make_shared<std::vector<float>>();
    const std::size_t kept = buffer_ && keep_from < buffer_->size() ? buffer_->size() - keep_from : 0;
    next->reserve(std::max(CAPACITY, kept));
    if (kept) next->assign(buffer_->begin() + static_cast<std::ptrdiff_t>(keep_from), buffer_->end());
    buffer_ = std::move(next);
}

void SegmentBuffer::append(const float* samples, std::size_t count) {
    if (!buffer_) fresh(0);
    // Growing past the capacity would move the samples jobs still read: copy them first.
    if (shared() && buffer_->size() + count > buffer_->capacity()) fresh(0);
    buffer_->insert(buffer_->end(), samples, samples + count);
}

void SegmentBuffer::drop_front(std::size_t count) {
    if (!buffer_) return;
    if (shared()) {
        fresh(count);
        return;
    }
    buffer_->erase(buffer_->begin(), buffer_->begin() + static_cast<std::ptrdiff_t>(std::min(count, buffer_->size())));
}

void SegmentBuffer::clear() {
    if (!buffer_) return;
    if (shared()) {
        fresh(buffer_->size());
        return;
    }
    buffer_->clear();
}

bool SegmentBuffer::shared() const { return held_by_others(buffer_); }

JobSamples SegmentBuffer::share() const { return buffer_ ? JobSamples(buffer_, buffer_->size()) : JobSamples(); }

}  // namespace sonaline
