#pragma once
// A response body: a text held in memory, or a stretch of an open file that is read and sent in
// pieces, so that a large file never sits in memory as a whole.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ravelin {

// Bytes that a response sends in pieces: a file, or a text assembled on the way (the journal
// page). Reads may come from any thread, one at a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `n` bytes from `offset` on into `buffer`. The count read; 0 at the end or on
  // failure.
  virtual std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t n) const = 0;
};

// A file opened for reading; closed when the last owner lets go. The operating system's handle
// stays inside the backend (open_file_posix.cpp). Reads may come from any thread, one at a time.
class ReadFile : public BodySource {
 public:
  ~ReadFile() override;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;

  // Opens `relative` (segments joined by "/") below the folder `root` ("web/", or "" + "web/"
  // under another working directory). The folder itself may be a link the installation made;
  // below it no symbolic link is followed, whether it points inside or outside, and only a
  // regular file is opened (no folder, FIFO, socket or device). nullptr when any of that fails.
  static std::shared_ptr<ReadFile> open_below(const std::string& root, std::string_view relative);

  // The size the file had when it was opened.
  std::uint64_t size() const { return size_; }

  // Reads up to `n` bytes from `offset` on into `buffer`. The count read; 0 at the end of the file
  // or on failure.
  std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t n) const override;

 private:
  ReadFile(std::intptr_t handle, std::uint64_t size) : handle_(handle), size_(size) {}
  std::intptr_t handle_;
  std::uint64_t size_;
};

// Which names the platform's file system takes as plain file names: web_path_allowed() applies
// the platform's own rules, so that every name that can be an ordinary file is served.
enum class FileNameRules { posix, windows };

// The rules of the platform at hand (decided in the opener's backend file).
FileNameRules platform_file_name_rules();

struct Body {
  Body() = default;
  Body(std::string t) : text(std::move(t)) {}  // pages are texts
  Body(const char* t) : text(t) {}

  // `length` bytes of `file` from `offset` on.
  static Body of_file(std::shared_ptr<const BodySource> file, std::uint64_t offset,
                      std::uint64_t length);

  std::uint64_t size() const { return file ? length : text.size(); }
  bool empty() const { return size() == 0; }

  // The whole body as one text (tests, small files). A file that has shrunk since gives fewer
  // bytes.
  std::string read_all() const;

  std::string text;                        // the body when no file is set
  std::shared_ptr<const BodySource> file;  // else the body is `length` bytes of it from `offset` on
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // A file of the web folder: the server may send it compressed and with a validator when the
  // request asks for that (sq_web/http/file_response.h). Generated pages never are.
  bool negotiable = false;
  // The page's Content-Type ("application/json; charset=utf-8"); "" sends none, as the program's
  // own fixed pages never did.
  std::string content_type;
};

// The file below `root` as MYREADFILE would give it (leading and trailing blanks, byte 32, left
// out), found by seeking the first and the last other byte instead of reading the whole file.
// An empty body when the file cannot be opened (see ReadFile::open_below) or holds only blanks.
Body trimmed_file_body(const std::string& root, std::string_view relative);

}  // namespace ravelin
