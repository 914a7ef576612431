#include "check/message_head.h"

#include <algorithm>

namespace dovrin::check {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

void add_to_head(message_head& head, const char* data, std::size_t size) {
  if (head.complete || head.cut || size == 0) return;
  const std::string_view piece(data, std::min(size, message_head::longest - head.text.size()));
  // An empty line first ends an empty header; otherwise two line feeds in
  // a row do, the second of them left out. Only the header is taken in,
  // so a list of many messages holds no more than their headers.
  if (head.text.empty() && piece[0] == '\n') {
    head.complete = true;
    return;
  }
  if (!head.text.empty() && head.text.back() == '\n' && piece[0] == '\n') {
    head.complete = true;
    return;
  }
  const std::size_t end = piece.find("\n\n");
  if (end != std::string_view::npos) {
    head.text.append(piece.substr(0, end + 1));
    head.complete = true;
    return;
  }
  head.text.append(piece);
  if (head.text.size() == message_head::longest) head.cut = true;
}

void end_of_message(message_head& head) {
  if (!head.cut) head.complete = true;
}

void read_head_from(message_head& head, input_stream& in) {
  char piece[4096];
  while (!head.complete && !head.cut) {
    const std::size_t got = read_bytes(in, piece, sizeof piece);
    if (got == 0) break;
    add_to_head(head, piece, got);
  }
}

bool header_field(std::string_view head, std::string_view name, std::string& value) {
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t end = head.find('\n', at);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(at, end - at);
    at = end + 1;
    const std::size_t colon = line.find(':');
    if (line.empty() || blank(line[0]) || colon == std::string_view::npos ||
        !same_name(line.substr(0, colon), name)) {
      continue;
    }
    value.assign(trimmed(line.substr(colon + 1)));
    // Folded lines begin with a blank.
    while (at < head.size() && blank(head[at])) {
      end = head.find('\n', at);
      if (end == std::string_view::npos) end = head.size();
      const std::string_view more = trimmed(head.substr(at, end - at));
      if (!more.empty()) value.append(value.empty() ? "" : " ").append(more);
      at = end + 1;
    }
    return true;
  }
  return false;
}

bool envelope_sender(std::string_view head, std::string& sender) {
  constexpr std::string_view start = "From ";
  if (head.substr(0, start.size()) != start) return false;
  std::string_view rest = head.substr(start.size());
  rest = rest.substr(0, rest.find('\n'));
  rest = trimmed(rest);
  sender.assign(rest.substr(0, rest.find_first_of(" \t")));
  return !sender.empty();
}

}  // namespace dovrin::check
