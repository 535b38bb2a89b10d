#include "backend/stderr_record.hpp"

#include <utility>

#include "runtime/utf8.hpp"

namespace app_lib::backend {
namespace {

constexpr std::size_t kLimit = 4000;
constexpr std::string_view kMarker = "\n[...stderr truncated...]\n";
constexpr std::size_t kMarkerCount = 26;  // characters of the marker
constexpr std::size_t kHalf = (kLimit - kMarkerCount) / 2;
// The tail's buffer is compacted once this much lies before the tail.
constexpr std::size_t kSlack = std::size_t{64} * 1024;

// The offset `n` characters on from `at`, a character boundary.
std::size_t skip(std::string_view text, std::size_t at, std::size_t n) {
  return at + runtime::utf8::first_scalars(text.substr(at), n).size();
}

}  // namespace

StderrRecord::StderrRecord(std::string text)
    : head_(std::move(text)), head_count_(runtime::utf8::count_scalars(head_)) {}

void StderrRecord::append(std::string_view text) {
  // Past the first cut, text of at least the tail's length replaces the tail: only
  // its end is read, however long it is.
  if (cut_ && text.size() >= 4 * kHalf) {
    tail_.assign(runtime::utf8::last_scalars(text, kHalf));
    tail_start_ = 0;
    tail_count_ = kHalf;
    return;
  }
  const std::size_t count = runtime::utf8::count_scalars(text);
  if (!cut_) {
    if (head_count_ + count <= kLimit) {
      head_.append(text);
      head_count_ += count;
      return;
    }
    // The first cut: the head is kept from here on, and the tail starts with
    // the last characters of everything so far.
    std::string all = std::move(head_);
    all.append(text);
    const std::size_t total = head_count_ + count;
    head_ = std::string(runtime::utf8::first_scalars(all, kHalf));
    head_count_ = kHalf;
    cut_ = true;
    tail_ = std::move(all);
    tail_start_ = 0;
    tail_count_ = total;
    keep_tail_bound();
    return;
  }
  if (count == 0) return;
  tail_.append(text);
  tail_count_ += count;
  keep_tail_bound();
}

void StderrRecord::append(std::span<const std::string_view> texts) {
  std::size_t next = 0;
  while (next < texts.size() && !cut_) append(texts[next++]);
  // Past the cut the tail is the stream's last characters: the texts before
  // the last kHalf characters would only pass through it.
  std::size_t from = texts.size();
  for (std::size_t count = 0; from > next && count < kHalf;) {
    // A text of 4 x kHalf bytes holds kHalf characters at least: not counted.
    const std::string_view text = texts[--from];
    count += text.size() >= 4 * kHalf ? kHalf : runtime::utf8::count_scalars(text);
  }
  for (; from < texts.size(); ++from) append(texts[from]);
}

void StderrRecord::keep_tail_bound() {
  if (tail_count_ > kHalf) {
    tail_start_ = skip(tail_, tail_start_, tail_count_ - kHalf);
    tail_count_ = kHalf;
  }
  if (tail_start_ >= kSlack || tail_start_ == tail_.size()) {
    tail_.erase(0, tail_start_);
    tail_start_ = 0;
  }
}

std::string StderrRecord::text() const {
  if (!cut_) return head_;
  const std::string_view tail = std::string_view(tail_).substr(tail_start_);
  std::string text;
  text.reserve(head_.size() + kMarker.size() + tail.size());
  text.append(head_).append(kMarker).append(tail);
  return text;
}

}  // namespace app_lib::backend
