#include "file_io.h"

#include <memory>
#include <system_error>

namespace parse_logo_bin {

platform::File open_regular_file(const std::filesystem::path& path,
                                 platform::File::Access access,
                                 Error::Step step, std::uint32_t mode) {
  // Whatever the system answers to opening it, a directory is a file that
  // cannot be opened as one, and the rest that is not a regular file (a
  // FIFO, a device, a socket) is refused: a FIFO may never end, and
  // /dev/zero never does.
  const auto refuse_if_not_regular = [&path, step] {
    std::error_code ignored;
    std::filesystem::file_status status =
        std::filesystem::status(path, ignored);
    if (std::filesystem::is_directory(status))
      throw Error(step, path, std::make_error_code(std::errc::is_a_directory));
    if (std::filesystem::exists(status) &&
        !std::filesystem::is_regular_file(status))
      throw Error(Error::Step::kCheck, path, Refusal::not_a_regular_file);
  };
  std::error_code error;
  platform::File file = platform::File::open(path, access, error, mode);
  if (error) {
    refuse_if_not_regular();
    throw Error(step, path, error);
  }
  bool regular = file.is_regular_file(error);
  if (error) throw Error(step, path, error);
  if (!regular) {
    refuse_if_not_regular();
    throw Error(Error::Step::kCheck, path, Refusal::not_a_regular_file);
  }
  return file;
}

std::size_t read_input(platform::File& in, const std::filesystem::path& name,
                       void* buffer, std::size_t size) {
  std::error_code error;
  std::size_t count = in.read(buffer, size, error);
  if (error) throw Error(Error::Step::kRead, name, error);
  return count;
}

void copy_rest(platform::File& in, const std::filesystem::path& name,
               TempFile& out) {
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[COPY_BUFFER_SIZE]);
  std::size_t count;
  do {
    count = read_input(in, name, buffer.get(), COPY_BUFFER_SIZE);
    if (count > 0) out.write(buffer.get(), count);
  } while (count == COPY_BUFFER_SIZE);
}

}  // namespace parse_logo_bin
