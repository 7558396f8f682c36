// What a terminal would show of a program's output: a screen of 24 rows
// and 80 columns over an unlimited scrollback, fed the octets the program
// wrote (its escape sequences included). The process tests read the lines a
// technician would see, wherever the cursor moves put them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace termtest {

class TerminalModel {
 public:
  static constexpr int kRows = 24;
  static constexpr int kCols = 80;

  void Feed(const std::string& octets) {
    for (const char c : octets) Put(static_cast<unsigned char>(c));
  }

  // Every line from the first written, trailing blanks removed.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      const std::size_t end = l.find_last_not_of(' ');
      out.push_back(end == std::string::npos ? std::string() : l.substr(0, end + 1));
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  // True when some line starts with `prefix` (after leading blanks).
  bool HasLine(const std::string& text) const {
    for (const std::string& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  int CursorRow() const { return row_; }
  int TopRow() const { return top_; }

 private:
  void Line(int r) {
    while (static_cast<int>(lines_.size()) <= r) lines_.emplace_back();
  }
  void Down() {
    ++row_;
    Line(row_);
    if (row_ - top_ >= kRows) top_ = row_ - kRows + 1;  // scrolled
  }
  void Put(unsigned char c) {
    Line(row_);
    switch (state_) {
      case State::Text:
        if (c == 0x1B) {
          state_ = State::Escape;
        } else if (c == '\r') {
          col_ = 0;
        } else if (c == '\n') {
          Down();
        } else if (c == '\b') {
          if (col_ > 0) --col_;
        } else if (c >= 0x20) {
          if (col_ >= kCols) {  // wraps
            Down();
            col_ = 0;
          }
          std::string& l = lines_[static_cast<std::size_t>(row_)];
          if (static_cast<int>(l.size()) <= col_) l.resize(static_cast<std::size_t>(col_) + 1, ' ');
          l[static_cast<std::size_t>(col_)] = static_cast<char>(c);
          // A multi-octet UTF-8 character takes one column: only its first
          // octet moves the cursor.
          if ((c & 0xC0) != 0x80) ++col_;
        }
        return;
      case State::Escape:
        if (c == '[') {
          state_ = State::Csi;
          params_.clear();
        } else {
          state_ = State::Text;  // ESC 7, ESC 8 and the like: not used for moves here
        }
        return;
      case State::Csi:
        if ((c >= '0' && c <= '9') || c == ';' || c == '?') {
          params_ += static_cast<char>(c);
          return;
        }
        Csi(static_cast<char>(c));
        state_ = State::Text;
        return;
    }
  }
  int Param(std::size_t i, int otherwise) const {
    std::vector<int> values;
    std::size_t pos = 0;
    while (pos <= params_.size()) {
      const std::size_t semi = params_.find(';', pos);
      const std::string p = params_.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
      values.push_back(p.empty() || p[0] == '?' ? -1 : std::stoi(p));
      if (semi == std::string::npos) break;
      pos = semi + 1;
    }
    return (i < values.size() && values[i] > 0) ? values[i] : otherwise;
  }
  void Csi(char final) {
    switch (final) {
      case 'A': row_ = std::max(top_, row_ - Param(0, 1)); break;
      case 'B': row_ = std::min(top_ + kRows - 1, row_ + Param(0, 1)); Line(row_); break;
      case 'C': col_ = std::min(kCols - 1, col_ + Param(0, 1)); break;
      case 'D': col_ = std::max(0, col_ - Param(0, 1)); break;
      case 'G': col_ = std::min(kCols - 1, Param(0, 1) - 1); break;
      case 'H':
        row_ = top_ + std::min(kRows, Param(0, 1)) - 1;
        col_ = std::min(kCols, Param(1, 1)) - 1;
        Line(row_);
        break;
      case 'K':
        if (params_ == "2") lines_[static_cast<std::size_t>(row_)].clear();
        break;
      default:
        break;  // queries (ESC[6n) and colours change nothing on the screen
    }
  }

  enum class State { Text, Escape, Csi };
  State state_ = State::Text;
  std::string params_;
  std::vector<std::string> lines_;
  int row_ = 0;
  int col_ = 0;
  int top_ = 0;
};

}  // namespace termtest
