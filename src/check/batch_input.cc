#include "check/batch_input.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/files.h"
#include "platform/streams.h"

namespace dovrin::check {

namespace {

long read_from_file(void* context, char* buffer, std::size_t size) {
  return platform::read_file(*static_cast<const platform::handle*>(context), buffer, size);
}

}  // namespace

std::string refusal_text(platform::open_refusal why) {
  using platform::open_refusal;
  switch (why) {
    case open_refusal::missing:
      return "cannot be opened: there is no such file";
    case open_refusal::not_permitted:
      return "cannot be opened: not readable by you";
    case open_refusal::not_a_plain_file:
      return "cannot be opened: not a plain file (a link is not followed)";
    case open_refusal::none:
    case open_refusal::other:
      break;
  }
  return "cannot be opened";
}

bool names_standard_input(const char* path) {
  // Null is tested first because strcmp must not be given it.
  return path == nullptr || std::strcmp(path, "-") == 0;
}

long batch_input::read_standard_input_keeping_head(void* context, char* buffer, std::size_t size) {
  auto& input = *static_cast<batch_input*>(context);
  const long got = platform::read_standard_input(buffer, size);
  if (got > 0) {
    const std::size_t room = raw_head_size - input.head_.size();
    const std::size_t kept = std::min(room, static_cast<std::size_t>(got));
    input.head_.append(buffer, kept);
    if (kept < static_cast<std::size_t>(got)) input.head_is_all_ = false;
  }
  return got;
}

batch_input::batch_input(const char* path, bool plain_file_only) {
  if (names_standard_input(path)) {
    name_ = "standard input";
    standard_input_ = true;
    opened_ = true;
    stream_->source = read_standard_input_keeping_head;
    stream_->source_context = this;
    return;
  }
  name_ = path;
  plain_file_only_ = plain_file_only;
  opened_ = platform::open_for_reading(path, plain_file_only, file_, &refusal_);
  stream_->source = read_from_file;
  stream_->source_context = &file_;
}

raw_read batch_input::raw_again() const {
  if (standard_input_) {
    // The copy stays ours; the reader keeps only where it stands in it.
    auto at = std::make_shared<std::size_t>(0);
    return [this, at](char* buffer, std::size_t size) -> long {
      if (*at == head_.size()) return head_is_all_ ? 0 : -2;
      const std::size_t take = std::min(size, head_.size() - *at);
      std::memcpy(buffer, head_.data() + *at, take);
      *at += take;
      return static_cast<long>(take);
    };
  }
  auto file = std::make_shared<platform::handle>();
  const bool again = platform::open_for_reading(name_.c_str(), plain_file_only_, *file);
  return [file, again](char* buffer, std::size_t size) -> long {
    return again ? platform::read_file(*file, buffer, size) : -1;
  };
}

}  // namespace dovrin::check
