/*
 * Pulls bytes from a source into buf_ and cuts them into parts at the boundary lines. NextPart
 * finds the next boundary and reads the headers after it; ReadPart or ReadPartAll then hands out
 * the content, and NextPart skips whatever of it was left unread. pos_ marks the first unconsumed
 * byte and is shared by these steps, with Fill adding more when a search runs out of data.
 * ParseMultipart drives the same reader over a body already in memory.
 */
#include "net/multipart.hpp"

#include <cstring>

#include "common/text.hpp"

namespace tovarin::net {

MultipartReader::MultipartReader(Source source, std::string boundary)
    : source_(std::move(source)), dash_boundary_("--" + boundary) {}

Status MultipartReader::Fill() {
  if (eof_) return Ok();
  // Consumed bytes are dropped only once more than 64 KiB have piled up, so small reads don't
  // shift the buffer each time. Positions and views into buf_ taken before a Fill may be invalid
  // after it, which is why the loops search again from pos_.
  if (pos_ > (64 << 10)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char tmp[64 * 1024];
  TOVARIN_ASSIGN_OR_RETURN(auto n, source_(tmp, sizeof tmp));
  if (n == 0) {
    eof_ = true;
  } else {
    buf_.append(tmp, n);
  }
  return Ok();
}

Result<size_t> MultipartReader::ReadPart(char* out, size_t n) {
  if (!in_part_ || part_done_) return size_t{0};
  std::string delim = "\r\n" + dash_boundary_;
  for (;;) {
    size_t found = buf_.find(delim, pos_);
    if (found != std::string::npos) {
      size_t k = std::min(n, found - pos_);
      std::memcpy(out, buf_.data() + pos_, k);
      pos_ += k;
      if (pos_ == found) {
        // Makes the next call return 0, the end mark, while this one still returns the last bytes.
        part_done_ = true;
        pos_ += 2;  // now at "--boundary"
      }
      if (k > 0 || part_done_) return k;
    }
    // Bytes that cannot start a delimiter are safe to hand out.
    size_t avail = buf_.size() - pos_;
    // A delimiter's start may sit at the buffer's end, so its length less one is held back: with
    // the 12-byte "\r\n--b0undary" and 100 bytes available, 89 go out and 11 wait.
    size_t safe = avail >= delim.size() ? avail - (delim.size() - 1) : 0;
    if (safe > 0) {
      size_t k = std::min(n, safe);
      std::memcpy(out, buf_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    if (eof_) return Fail("multipart: NextPart: unexpected EOF");
    if (auto st = Fill(); !st) return Fail(st.error());
  }
}

Result<std::string> MultipartReader::ReadPartAll(int64_t limit) {
  std::string out;
  char tmp[64 * 1024];
  for (;;) {
    TOVARIN_ASSIGN_OR_RETURN(auto n, ReadPart(tmp, sizeof tmp));
    if (n == 0) return out;
    out.append(tmp, n);
    // Checked after the append, so out can pass the limit by up to one read before the call fails;
    // a negative limit means none.
    if (limit >= 0 && static_cast<int64_t>(out.size()) > limit) return Fail("multipart: part too large");
  }
}

Result<std::optional<MultipartPart>> MultipartReader::NextPart() {
  if (finished_) return std::optional<MultipartPart>();
  if (in_part_ && !part_done_) {
    char tmp[16 * 1024];
    for (;;) {
      TOVARIN_ASSIGN_OR_RETURN(auto n, ReadPart(tmp, sizeof tmp));
      if (n == 0) break;
    }
  }
  // Find the boundary line: the first one may follow a preamble.
  for (;;) {
    size_t found = buf_.find(dash_boundary_, pos_);
    bool at_line_start = found != std::string::npos &&
                         (found == 0 || (found >= 1 && buf_[found - 1] == '\n') || (in_part_ && found == pos_));
    // Two bytes past the boundary must be buffered before "--" can tell the closing boundary from
    // a normal one; until then the loop falls through to Fill.
    if (found != std::string::npos && at_line_start && buf_.size() >= found + dash_boundary_.size() + 2) {
      size_t after = found + dash_boundary_.size();
      if (buf_.compare(after, 2, "--") == 0) {
        finished_ = true;
        in_part_ = false;
        return std::optional<MultipartPart>();
      }
      size_t eol = buf_.find('\n', after);
      if (eol == std::string::npos) {
        if (eof_) return Fail("multipart: NextPart: unexpected EOF");
        if (auto st = Fill(); !st) return Fail(st.error());
        continue;
      }
      pos_ = eol + 1;
      break;
    }
    if (found != std::string::npos && !at_line_start) {
      pos_ = found + 1;
      continue;
    }
    if (eof_) return Fail("multipart: NextPart: EOF");
    if (auto st = Fill(); !st) return Fail(st.error());
  }
  // Part headers up to the blank line.
  MultipartPart part;
  for (;;) {
    size_t eol = buf_.find('\n', pos_);
    if (eol == std::string::npos) {
      if (eof_) return Fail("multipart: NextPart: unexpected EOF");
      if (auto st = Fill(); !st) return Fail(st.error());
      continue;
    }
    std::string_view line(buf_.data() + pos_, eol - pos_);
    pos_ = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail("multipart: malformed MIME header line");
    part.header.Add(CanonicalHeaderKey(TrimSpace(line.substr(0, colon))), TrimSpace(line.substr(colon + 1)));
  }
  std::string disposition = part.header.Get("Content-Disposition");
  part.name = MediaTypeParam(disposition, "name");
  part.filename = MediaTypeParam(disposition, "filename");
  part.content_type = part.header.Get("Content-Type");
  in_part_ = true;
  part_done_ = false;
  started_ = true;
  return std::optional<MultipartPart>(std::move(part));
}

Result<std::vector<MultipartPart>> ParseMultipart(std::string_view content_type, std::string_view body) {
  if (MediaType(content_type) != "multipart/form-data" && !HasPrefix(MediaType(content_type), "multipart/")) {
    return Fail("request Content-Type isn't multipart/form-data");
  }
  std::string boundary = MediaTypeParam(content_type, "boundary");
  if (boundary.empty()) return Fail("no multipart boundary param in Content-Type");
  size_t offset = 0;
  // The source holds body and offset by reference, and both outlive the reader. At the end k is 0,
  // which Fill takes as EOF.
  MultipartReader reader(
      [&](char* buf, size_t n) -> Result<size_t> {
        size_t k = std::min(n, body.size() - offset);
        std::memcpy(buf, body.data() + offset, k);
        offset += k;
        return k;
      },
      boundary);
  std::vector<MultipartPart> parts;
  for (;;) {
    TOVARIN_ASSIGN_OR_RETURN(auto p, reader.NextPart());
    if (!p) return parts;
    auto data = reader.ReadPartAll();
    if (!data) return Fail(data.error());
    p->data = std::move(*data);
    parts.push_back(std::move(*p));
  }
}

}  // namespace tovarin::net
