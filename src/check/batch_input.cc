/*
 * Chooses where an input stream gets its bytes: a named file is opened and read through
 * read_from_file, while for standard input the stream keeps the source it was made with.
 */
#include "check/batch_input.h"

#include <cstring>

#include "platform/files.h"

namespace dovrin::check {

namespace {

long read_from_file(void* context, char* buffer, std::size_t size) {
  return platform::read_file(*static_cast<const platform::handle*>(context), buffer, size);
}

}  // namespace

bool names_standard_input(const char* path) {
  // Null is tested first because strcmp must not be given it.
  return path == nullptr || std::strcmp(path, "-") == 0;
}

batch_input::batch_input(const char* path, bool plain_file_only) {
  if (names_standard_input(path)) {
    name_ = "standard input";
    standard_input_ = true;
    opened_ = true;
    return;
  }
  name_ = path;
  opened_ = platform::open_for_reading(path, plain_file_only, file_);
  stream_->source = read_from_file;
  stream_->source_context = &file_;
}

}  // namespace dovrin::check
