// The header lines of the records one message becomes: the addresses
// shared out so that every line holds at most 96 of them and at most a
// header line's length, each line formed with the message's length and
// sum, and each judged by the receiver's own intake code before it is
// written, so that nothing the receiver would refuse or read otherwise
// ever goes out.
//
// Owns nothing beyond the texts it returns. Failure: false with the reason,
// for the one line the MTA bounces a message with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/mailer_argv.h"
#include "intake/header_line.h"

namespace dovrin::batch {

using address_group = std::vector<std::string_view>;

// Shares `addresses` out, in their order, over as few header lines as the
// limits allow. False when one address is too long for a header line of
// its own.
bool group_addresses(const std::vector<std::string>& addresses, std::vector<address_group>& groups,
                     std::string& why);

// The header line, its line feed included: seven digits of `length`, a
// space, the sum in four hexadecimal digits, a space, the addresses
// separated by one space each.
std::string form_header_line(std::size_t length, std::uint16_t sum, const address_group& group);

// The one place dovrin-batch asks intake about a header line: judges
// `line_as_read` (its line feed included when it has one) by the
// receiver's own tests in the receiver's order, its end, its fields, its
// addresses. True when sound, with `text` the line without its line feed,
// `fields` and `argv` filled; else false with the receiver's fault text.
bool judge_as_receiver(std::string_view line_as_read, std::string_view& text, header_fields& fields,
                       mailer_argv& argv, std::string& why);

// True when the receiver's intake reads `line` (as form_header_line gave
// it) as a sound header line announcing `length` and `sum` for exactly the
// addresses of `group`, in order. False with the receiver's own fault text
// otherwise.
bool receiver_reads_as_formed(std::string_view line, std::size_t length, std::uint16_t sum,
                              const address_group& group, std::string& why);

}  // namespace dovrin::batch
