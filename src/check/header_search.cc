/*
 * Lines beginning in the bytes fed are captured and judged at their line feed; a good header line
 * becomes a candidate, and the place its length leads to is captured in turn. feed cuts the bytes
 * at those places and at line feeds, so that events_here runs as next_ reaches them. Candidates
 * are settled from the front, so the answer is the earliest place that fits, even when a later one
 * is proved first.
 */
#include "check/header_search.h"

#include <cstring>
#include <string_view>

#include "check/batch_walk.h"
#include "intake/header_line.h"
#include "intake/record_faults.h"

namespace dovrin::check {

namespace {

// Enough to follow a message holding a few lines that look like header
// lines; past that, later candidates wait until earlier ones are judged.
constexpr std::size_t most_candidates = 64;

}  // namespace

void next_header_search::feed(std::uint64_t at, const char* data, std::size_t size) {
  if (settled_ || size == 0) return;
  // A chunk may straddle the start: with from_ at 120, 50 bytes given at 100 lose their first 20.
  if (at < from_) {
    const std::uint64_t skip = from_ - at;
    if (skip >= size) return;
    at = from_;
    data += skip;
    size -= static_cast<std::size_t>(skip);
  }
  if (!started_) {
    started_ = true;
    if (at > from_) {
      answer_.partial = true;
      line_begins_ = false;
      next_ = at;
    }
  }
  if (at != next_) {  // a gap: nothing sound can be said
    settled_ = true;
    answer_ = search_answer{};
    return;
  }
  std::size_t i = 0;
  while (i < size && !settled_) {
    events_here();
    // Up to the next place a candidate leads to, or the next line feed.
    std::size_t stop = size;
    // upper_bound, because events_here has just dealt with a place at next_ itself; stopping there
    // again would take no bytes and never move on.
    auto place = next_places_.upper_bound(next_);
    if (place != next_places_.end() && *place - next_ < size - i) {
      stop = i + static_cast<std::size_t>(*place - next_);
    }
    const void* lf = std::memchr(data + i, '\n', stop - i);
    const std::size_t piece_end =
        lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1 : stop;
    for (capture& c : open_) {
      if (c.too_long) continue;
      // The capture stays open without its text, so that a candidate leading here still gets its
      // verdict at the line feed.
      if (c.text.size() + (piece_end - i) > max_header_line) {
        c.too_long = true;
        c.text.clear();
      } else {
        c.text.append(data + i, piece_end - i);
      }
    }
    add_to_body_sum(sum_, data + i, piece_end - i);
    next_ += piece_end - i;
    i = piece_end;
    if (lf != nullptr) {
      close_captures(true);
      line_begins_ = true;
    }
    settle_if_known();
  }
}

void next_header_search::input_ended() {
  if (settled_) return;
  started_ = true;
  close_captures(false);
  // Where a length leads exactly to the end, it fits; past it, it does not.
  for (candidate& c : candidates_) {
    if (c.state == verdict::pending)
      c.state = c.next == next_ ? verdict::fits : verdict::does_not_fit;
  }
  next_places_.clear();
  settle_if_known();
  // No candidate is pending by now: settle_if_known has either settled on one or emptied the list,
  // which leaves the end itself as the answer.
  if (!settled_ && candidates_.empty() && next_ - from_ <= longest_message) {
    answer_.found = true;
    answer_.at_end = true;
    answer_.distance = next_ - from_;
    answer_.sum_known = !answer_.partial;
    answer_.sum = sum_.value;
  }
  settled_ = true;
}

void next_header_search::events_here() {
  const bool begins =
      line_begins_ && next_ - from_ <= longest_message && candidates_.size() < most_candidates;
  const bool is_next = next_places_.count(next_) != 0;
  line_begins_ = false;
  if (!begins && !is_next) return;
  for (capture& c : open_) {
    // A line's beginning and a candidate's target can be the same byte; one capture then serves
    // both. A target in the middle of a line opens a second capture beside the line's own.
    if (c.start == next_) {
      c.begins_line = c.begins_line || begins;
      c.is_next_of = c.is_next_of || is_next;
      return;
    }
  }
  capture c;
  c.start = next_;
  c.begins_line = begins;
  c.is_next_of = is_next;
  // Taken before feed adds the byte at next_, so it covers exactly a message ending here.
  c.sum_at_start = sum_.value;
  open_.push_back(std::move(c));
}

void next_header_search::close_captures(bool at_line_feed) {
  std::vector<capture> closing;
  closing.swap(open_);
  for (const capture& c : closing) judge(c, at_line_feed);
}

void next_header_search::judge(const capture& c, bool at_line_feed) {
  bool header = false;
  std::size_t length = 0;
  if (!c.too_long && at_line_feed) {
    std::string_view header_line;
    header_fields fields;
    mailer_argv argv;
    char error_text[error_text_size] = {};
    header =
        judge_header_line(c.text, header_line, fields, argv, error_text).stage == fault_stage::none;
    length = fields.length;
  }
  if (c.is_next_of) {
    for (candidate& k : candidates_) {
      if (k.state == verdict::pending && k.next == c.start) {
        k.state = header ? verdict::fits : verdict::does_not_fit;
      }
    }
    next_places_.erase(c.start);
  }
  if (c.begins_line && header) {
    // The text includes its line feed: a 90-byte line at 1000 with length 500 leads to 1590.
    const std::uint64_t leads_to = c.start + c.text.size() + length;
    candidates_.push_back(candidate{c.start, leads_to, c.sum_at_start});
    next_places_.insert(leads_to);
  }
}

// With candidates at 120 and 300, a fit proved for 300 waits until 120 has failed; if 120 fits, it
// is the answer.
void next_header_search::settle_if_known() {
  while (!candidates_.empty()) {
    const candidate& head = candidates_.front();
    if (head.state == verdict::pending) return;
    if (head.state == verdict::fits) {
      answer_.found = true;
      answer_.at_end = false;
      answer_.distance = head.position - from_;
      answer_.sum_known = !answer_.partial;
      answer_.sum = head.sum_before;
      settled_ = true;
      return;
    }
    candidates_.pop_front();
  }
  // No candidate is waiting, and none can begin any more.
  if (next_ - from_ > longest_message && open_.empty()) settled_ = true;
}

}  // namespace dovrin::check
