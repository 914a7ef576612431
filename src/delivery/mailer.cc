#include "delivery/mailer.h"

#include "delivery/pacing.h"
#include "delivery/program_search.h"

namespace dovrin {

namespace {

void say(const char* text, std::size_t size) { platform::write_standard_error(text, size); }

}  // namespace

platform::handle open_mailer(const mailer_argv& argv) {
  using platform::standard_input;
  platform::handle saved_input = platform::duplicate_handle(standard_input);
  if (!saved_input.valid()) return {};

  platform::handle read_end;
  platform::handle write_end;
  if (!platform::create_pipe(read_end, write_end, mailer_pipe_size)) return {};

  if (!platform::duplicate_onto(read_end.get(), standard_input)) return {};
  // From here descriptor 0 is our only hold on the read end, and it goes
  // when the batch is put back: a mailer that dies early breaks the pipe
  // and our write stops instead of waiting for ever.
  read_end.reset();

  // A mailer that inherited a write end would keep its own pipe, or an
  // earlier one, from ever reaching its end.
  platform::set_no_inherit(write_end.get());

  long child = start_program("rmail", argv.entry);
  bool restored = platform::duplicate_onto(saved_input.get(), standard_input);
  if (child < 0 || !restored) return {};
  return write_end;
}

int deliver_message(const char* body, std::size_t size, const mailer_argv& argv,
                    int& pending_children) {
  platform::handle pipe = open_mailer(argv);
  if (!pipe.valid()) {
    static constexpr char cant_mail[] = "Can't mail!\n";
    say(cant_mail, sizeof cant_mail - 1);
    return -1;
  }
  std::size_t written = platform::write_all(pipe.get(), body, size);
  pipe.reset();  // the mailer sees the end of its input after the last byte
  pace_after_delivery(pending_children);
  return written == size ? 0 : -1;
}

}  // namespace dovrin
