// Bytes through the ANSI code page.
//
// The layer uses the ANSI ("A") calls throughout, so a name or an address
// is handed on as the bytes it is. What a child receives is those bytes
// turned into UTF-16 by the system with the ANSI code page and turned back
// by the child's C runtime with the same code page. In a single-byte code
// page (1252 and the other Western and Eastern European ones) every byte
// from 128 to 255 goes there and back unchanged. In a multi-byte one (932,
// 936, 949, 950, or UTF-8 as the system code page) some byte sequences
// have no character and would arrive changed: a line holding one is never
// started, since the mailer would be given another address than the batch
// named.
//
// Owns nothing. Failure: false.
#pragma once

#include <string_view>

namespace dovrin::platform::win32 {

// True when `bytes` come back unchanged from UTF-16 in the ANSI code page.
bool survives_code_page(std::string_view bytes);

}  // namespace dovrin::platform::win32
