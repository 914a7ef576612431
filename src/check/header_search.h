// Where a record's message should have ended: the first place after a
// given point where a well-formed header line begins a line and its own
// length leads on to another well-formed header line, or to the exact end
// of the input. That second step is what tells a real header line from a
// line of a message that only looks like one.
//
// The search is fed the stream's bytes in order (each header line judged
// by intake's judge_header_line, as dovrin judges it) and settles as soon as the
// first such place is known, or none can come: a place more than
// longest_message bytes from the start could not be reached by any
// length.
//
// Owns: the text of the lines it is still judging, at most a header
// line's worth each. Failure: none; a search that cannot decide finds
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "intake/body_sum.h"

namespace dovrin::check {

struct search_answer {
  bool found = false;
  bool at_end = false;         // what fits is the end of the input, not a header line
  std::uint64_t distance = 0;  // from the search's start to that place
  bool partial = false;        // the bytes fed began after the start
  // The sum (body_sum.h) of the bytes from the start to that place: what a
  // message of that length would sum to. Not known for a partial answer.
  bool sum_known = false;
  std::uint16_t sum = 0;
};

class next_header_search {
 public:
  // `from`: the offset of the first byte that could begin a message, the
  // byte after a header line, so one that begins a line.
  explicit next_header_search(std::uint64_t from) : from_(from), next_(from) {}

  // The stream's bytes from offset `at` on, in order and without gaps once
  // begun; bytes before the start are passed over. When the first bytes
  // given begin after the start, those before them count as unknown: the
  // answer is then marked partial, and the first of them does not count as
  // beginning a line.
  void feed(std::uint64_t at, const char* data, std::size_t size);
  // The input ended after the bytes fed.
  void input_ended();

  bool settled() const { return settled_; }
  std::uint64_t from() const { return from_; }
  search_answer answer() const { return answer_; }

 private:
  enum class verdict { pending, fits, does_not_fit };
  struct candidate {
    std::uint64_t position;
    std::uint64_t next;  // where its length leads
    std::uint16_t sum_before;
    verdict state = verdict::pending;
  };
  // A line being judged. All that are open end at the same line feed.
  struct capture {
    std::uint64_t start;
    std::string text;
    bool begins_line = false;  // may become a candidate
    bool is_next_of = false;   // some candidate's length leads here
    bool too_long = false;
    std::uint16_t sum_at_start = 0;
  };

  void events_here();
  void close_captures(bool at_line_feed);
  void judge(const capture& c, bool at_line_feed);
  void settle_if_known();

  std::uint64_t from_;
  std::uint64_t next_;  // the offset of the next byte expected
  bool started_ = false;
  bool line_begins_ = true;  // the byte at next_ begins a line
  std::vector<capture> open_;
  std::deque<candidate> candidates_;     // in the order of their positions
  std::set<std::uint64_t> next_places_;  // where pending candidates lead
  bool settled_ = false;
  body_sum sum_;  // of the bytes from the start to next_
  search_answer answer_;
};

}  // namespace dovrin::check
