/*
 * Implements the fs helpers on POSIX calls, each failure being a text that names the step and
 * path. create_private_dirs walks up to the first existing ancestor, then creates the missing
 * folders top down with mode 0700. write_unique_temp creates a file exclusively through mkostemp
 * and writes all of the text, and it removes the file when writing or closing fails. replace_file
 * and touch are thin wrappers over rename and open.
 */
#include "platform/fs.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform::fs {
namespace {

// Must run straight after the failing call, before anything else can change errno.
std::string errno_text(const char* what, const std::filesystem::path& p) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(errno);
}

}  // namespace

std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir) {
  // An empty path names no folder, so there is nothing to create.
  if (dir.empty()) return {};
  std::vector<std::filesystem::path> missing;
  std::filesystem::path p = dir;
  std::error_code ec;
  // Collects dir and each parent that does not exist yet, deepest first; an error from exists
  // counts as missing, and mkdir then decides.
  while (!p.empty() && !std::filesystem::exists(p, ec)) {
    missing.push_back(p);
    auto parent = p.parent_path();
    // A root path is its own parent; stopping there ends the walk.
    if (parent == p) break;
    p = parent;
  }
  // Creates folders from the outermost inward: for /x/y/z with only /x present, /x/y and then
  // /x/y/z. EEXIST means another process made the folder meanwhile.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(errno_text("cannot create", *it));
    }
  }
  // A file already standing at dir passes both loops untouched; this check turns that into an
  // error.
  if (!std::filesystem::is_directory(dir, ec)) {
    return std::unexpected("cannot create " + dir.string() + ": not a directory");
  }
  return {};
}

std::expected<std::filesystem::path, std::string> write_unique_temp(
    const std::filesystem::path& dir, std::string_view prefix, std::string_view text) {
  // mkostemp replaces the six X's in place, so tmpl then holds the created file's name.
  std::string tmpl = (dir / (std::string(prefix) + ".XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("cannot create", tmpl));
  std::filesystem::path path(tmpl);
  const char* data = text.data();
  std::size_t left = text.size();
  // write may take fewer bytes than asked; each count advances the position until every byte is
  // written, and EINTR retries.
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = errno_text("cannot write", path);
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(err);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // mkstemp creates 0600; give the file the mode a plain create would.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  // A failed close can mean the data never reached the file, so the temporary is removed rather
  // than returned.
  if (::close(fd) != 0) {
    auto err = errno_text("cannot close", path);
    ::unlink(path.c_str());
    return std::unexpected(err);
  }
  return path;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno_text("cannot rename onto", to));
  return {};
}

std::expected<void, std::string> touch(const std::filesystem::path& file) {
  // Without O_TRUNC an existing file keeps its contents.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno_text("cannot create", file));
  ::close(fd);
  return {};
}

}  // namespace platform::fs
