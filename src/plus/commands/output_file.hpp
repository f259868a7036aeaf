#pragma once
// An output file written under a temporary name in its folder and renamed to
// the requested name only when complete, so a failed run never leaves a file
// (whole or partial) under that name. Only a regular file is ever replaced:
// an existing device, FIFO, socket or folder under the name is refused, and a
// symbolic link is followed only to a file in the same folder (its target is
// then written), never out of it.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "export/sink.hpp"

namespace km::plus::commands {

// Whether a file can be made at `path`: its folder exists and may be written
// to, and `path` is not a folder. Checked before any long work, so a run does
// not fail at its very end for want of a folder.
base::Status checkOutputFile(const std::string& path);
// Whether `folder` is a folder that may be written to.
base::Status checkOutputFolder(const std::string& folder);

class OutputFile {
 public:
  static base::Result<OutputFile> create(std::string path);

  // The path a file named `path` is written to: `path` itself, or the target
  // of a link to a file in the same folder; an error for anything else.
  static base::Result<std::string> target(const std::string& path);
  OutputFile(OutputFile&& o) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  ~OutputFile();  // removes the temporary file unless committed

  base::Status write(std::string_view bytes);
  // Writes into this file; the file must outlive the sink.
  exporter::Sink sink();
  // Flushes to stable storage and closes; the file keeps its temporary name.
  base::Status finish();
  // Renames the finished file to its name.
  base::Status commit();

  const std::string& path() const { return path_; }

 private:
  OutputFile(std::string path, std::string temp, int fd);
  base::Status flushBuffer();

  std::string path_, temp_;
  int fd_ = -1;
  bool committed_ = false;
  std::string buf_;
};

}  // namespace km::plus::commands
