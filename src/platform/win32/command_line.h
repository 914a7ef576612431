// Command lines for the programs the Win32 layer starts.
//
// Windows hands a child one string, not a vector: the child's C runtime
// splits it back into argv by the rules of CommandLineToArgvW (blanks
// separate, quotes group, backslashes count only before a quote). A
// program's line is built so that the split gives back exactly the words
// given, byte for byte. A command file's line is parsed by cmd.exe instead,
// whose rules cannot carry every byte: an address holding a character cmd
// gives a meaning to is refused, never put on the line.
//
// Owns nothing; plain functions over strings. No OS header, so the rules
// can be tested on their own.
// Failure: false, with `line` unspecified; nothing is thrown but
// std::bad_alloc.
#pragma once

#include <string>
#include <string_view>

namespace dovrin::platform::win32 {

// Appends `word` as one argument after the program's name, quoted where the
// split needs it: a word with a blank, a tab, a quote, or nothing at all is
// put in quotes, its quotes escaped and the backslashes before a quote (or
// before the closing quote) doubled. Any other word goes in as it stands.
void append_argument(std::string& line, std::string_view word);

// The program's name, the line's first word, which the split takes up to
// the next blank or, when quoted, up to the next quote whatever comes
// between: no escape exists there, so a name holding a quote cannot be
// given. False then.
bool append_program_name(std::string& line, std::string_view name);

// The whole line for `argv` (null-terminated, argv[0] the program's name).
bool program_command_line(const char* const* argv, std::string& line);

// True when cmd.exe would read `word`, standing on its command line after
// a quoted command, as exactly one argument of exactly these bytes: no
// control character, no blank, none of % ^ & | < > ( ) " (which it expands,
// escapes, redirects or groups with) and none of , ; = (which split an
// argument of a command file). "!" passes: delayed expansion is off.
bool cmd_takes_verbatim(std::string_view word);

// The line for starting the command file `script` through `interpreter`:
//   "interpreter" /d /v:off /s /c ""script" address ..."
// /d: no AutoRun commands from the registry run first; /v:off: "!" is
// plain; /s with the outer quotes: cmd removes exactly those two, whatever
// the quotes and characters inside, so a script path holding blanks and
// parentheses stays one quoted word. The script's path may hold anything a
// file name can but "%" (expanded even inside quotes). False when an
// address or the path cannot be carried (see cmd_takes_verbatim).
bool command_file_line(std::string_view interpreter, std::string_view script,
                       const char* const* argv, std::string& line);

}  // namespace dovrin::platform::win32
