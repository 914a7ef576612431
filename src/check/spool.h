// Which spool dovrin-check works on: DOVRIN from the environment when it
// is set, as for the package's wrapper; else the spool the defaults file
// (installed.h) names, or the built-in one when there is no such file or
// it names none.
//
// The wrapper reads the defaults file without running it (debian/spool.sh),
// and so does this: blank lines and comments are passed over, and every
// other line must be DOVRIN=VALUE, optionally after "export", with no
// blank beside the =, VALUE an absolute path, plain or in quotes, with
// nothing a shell would expand or run, and after it nothing but a comment.
// The last such line wins. Anything else refuses the whole file rather
// than being guessed at: the spool decides whose user --requeue runs the
// wrapper as, and a line passed over would leave the spool where the
// administrator meant to move it from. Both readers are tested against one
// table of cases (tests/data/defaults_file_cases.txt) and give the same
// spool and the same complaint, word for word.
//
// Owns nothing. Failure: false with the complaint, for standard error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dovrin::check {

// Where a reading of the defaults file found the spool.
enum class spool_origin { file_line, no_line, no_file };

struct spool_place {
  std::string spool;  // without trailing slashes
  spool_origin origin = spool_origin::no_file;
  std::size_t line = 0;  // for file_line: the line that named it, from 1
};

bool find_spool(const char* defaults_file, std::string& spool, std::string& complaint);

// The defaults file `file` read; `default_spool` where there is none or it
// names no spool.
bool read_defaults_file(const char* file, std::string_view default_spool, spool_place& place,
                        std::string& complaint);

// The reading of a defaults file's text; `file` names it in complaints.
bool spool_from_defaults(std::string_view text, std::string_view file,
                         std::string_view default_spool, spool_place& place,
                         std::string& complaint);

}  // namespace dovrin::check
