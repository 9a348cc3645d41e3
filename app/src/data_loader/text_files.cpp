/*
 * Reads whole text files and writes them either in place or through a temporary file that takes
 * over the target's name. A read hands on its bytes only after they have passed the UTF-8 check as
 * a whole. System errors are carried as error numbers until failure() joins them with the path
 * into one message.
 */
#include "data_loader/text_files.hpp"

#include "platform/durable_file.hpp"
#include "platform/fd.hpp"
#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace kovalin::data_loader::text_files {

namespace fs = std::filesystem;
using zu225_vavivavu::platform::result::fail;

namespace {

std::string reason(int error_number) {
  return std::generic_category().message(error_number);
}

std::string failure(std::string_view what, const fs::path& path, int error_number) {
  return std::string(what) + ": " + path.string() + ": " + reason(error_number);
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view text) {
  // Plain char may be signed, and bytes from 0x80 up would then compare as negative.
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // 0xC0 and 0xC1 could only begin overlong forms, so two-byte leads start at 0xC2.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      // ED A0 80 would encode U+D800, the first surrogate, so after 0xED the second byte must stay
      // below 0xA0.
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The length is tested first, so a sequence cut off at the end of the text is refused before
    // its missing bytes are read.
    if (i + len > n || s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

bool is_present(const fs::path& path) {
  std::error_code ec;
  // Follows links, so a link whose target is gone counts as not present.
  const fs::file_status st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

Result<std::string> read_utf8(const fs::path& path) {
  // A FIFO or a device in place of the file would hold start-up waiting
  // for a writer or feed it without end.
  auto opened = platform::regular_file::open_for_reading(path);
  if (!opened) {
    return fail("ファイルを開けません: " + path.string() + ": " +
                platform::regular_file::text_of(opened.error()));
  }
  const int fd = opened->get();
  std::string text;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it delivered anything; it is simply repeated.
      if (errno == EINTR) continue;
      return fail(failure("ファイルを読めません", path, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  // Checked once all is read, since a character may lie across two buffers.
  if (!is_utf8(text)) return fail("UTF-8 のテキストではありません: " + path.string());
  return text;
}

Result<void> write_in_place(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(failure("ファイルを作成できません", path, errno));
  // The error number is kept in e, so the close() that follows cannot overwrite it.
  if (const int e = platform::fd::write_all(fd, text); e != 0) {
    ::close(fd);
    return fail(failure("ファイルに書き込めません", path, e));
  }
  // Some file systems report a failed write only on close.
  if (::close(fd) != 0) return fail(failure("ファイルに書き込めません", path, errno));
  return {};
}

Result<void> replace_durably(const fs::path& path, const fs::path& temp_path,
                             std::string_view text) {
  namespace durable = platform::durable_file;
  auto replaced = durable::replace(path, temp_path, text);
  if (replaced) return {};
  const durable::Failure& f = replaced.error();
  switch (f.step) {
    case durable::Step::Create:
      return fail(failure("一時ファイルを作成できません", f.path, f.error));
    case durable::Step::Write:
      return fail(failure("一時ファイルに書き込めません", f.path, f.error));
    case durable::Step::Flush:
      return fail(failure("一時ファイルをディスクに書き出せません", f.path, f.error));
    case durable::Step::Rename:
      return fail(failure("ファイルを置き換えられません", f.path, f.error));
    // By this step the rename is done: the caller gets a failure although `path` already holds the
    // new text.
    case durable::Step::FlushFolder:
      break;
  }
  return fail(failure("フォルダーをディスクに書き出せません", f.path, f.error));
}

Result<void> replace_beside(const fs::path& path, std::string_view text) {
  fs::path temp_path = path;
  temp_path += ".tmp";
  return replace_durably(path, temp_path, text);
}

}  // namespace kovalin::data_loader::text_files
