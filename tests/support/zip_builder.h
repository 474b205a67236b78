// Builds ZIP archives for tests with libzip's writer, and patches their headers to make
// archives that no honest writer produces.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class ZipBuilder {
 public:
  // DOS attribute bits.
  static constexpr std::uint32_t kDosReadOnly = 0x01;
  static constexpr std::uint32_t kDosFolder = 0x10;

  explicit ZipBuilder(std::filesystem::path path) : path_(std::move(path)) {
    int code = 0;
    za_ = zip_open(path_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (za_ == nullptr) ADD_FAILURE() << "zip_open " << path_ << ": " << code;
  }
  ~ZipBuilder() {
    if (za_ != nullptr) zip_discard(za_);
  }
  ZipBuilder(const ZipBuilder&) = delete;
  ZipBuilder& operator=(const ZipBuilder&) = delete;

  // A file made on a Unix system with the given mode bits.
  ZipBuilder& file(const std::string& name, std::string content, std::uint32_t mode = 0644,
                   std::int32_t method = ZIP_CM_DEFLATE) {
    return entry(name, std::move(content), ZIP_OPSYS_UNIX, (S_IFREG | mode) << 16, method);
  }
  ZipBuilder& folder(const std::string& name, std::uint32_t mode = 0755) {
    return entry(name, "", ZIP_OPSYS_UNIX, (S_IFDIR | mode) << 16, ZIP_CM_STORE);
  }
  ZipBuilder& symlink(const std::string& name, std::string target) {
    return entry(name, std::move(target), ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16, ZIP_CM_STORE);
  }
  // An entry with the given creator system and external attributes.
  ZipBuilder& entry(const std::string& name, std::string content, std::uint8_t opsys, std::uint32_t attributes,
                    std::int32_t method = ZIP_CM_DEFLATE) {
    const std::string& data = contents_.emplace_back(std::move(content));
    zip_source_t* src = zip_source_buffer(za_, data.data(), data.size(), 0);
    zip_int64_t index = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_RAW);
    if (index < 0) {
      zip_source_free(src);
      ADD_FAILURE() << "zip_file_add " << name << ": " << zip_strerror(za_);
      return *this;
    }
    auto i = static_cast<zip_uint64_t>(index);
    EXPECT_EQ(zip_set_file_compression(za_, i, method, 0), 0) << zip_strerror(za_);
    EXPECT_EQ(zip_file_set_external_attributes(za_, i, 0, opsys, attributes), 0) << zip_strerror(za_);
    return *this;
  }
  // Writes the archive; the builder is finished afterwards.
  std::filesystem::path write() {
    if (zip_close(za_) != 0) {
      ADD_FAILURE() << "zip_close: " << zip_strerror(za_);
      zip_discard(za_);
    }
    za_ = nullptr;
    return path_;
  }

 private:
  std::filesystem::path path_;
  zip_t* za_ = nullptr;
  std::deque<std::string> contents_;  // libzip reads them when the archive is written
};

// The raw bytes of an archive, with the places of each entry's two headers.
class ZipBytes {
 public:
  struct Headers {
    std::size_t local;    // offset of the local file header
    std::size_t central;  // offset of the central directory header
  };

  explicit ZipBytes(std::filesystem::path path) : path_(std::move(path)) {
    std::ifstream in(path_, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
    std::size_t eocd = bytes_.rfind(std::string_view("PK\x05\x06", 4));
    if (eocd == std::string::npos) {
      ADD_FAILURE() << "no end record in " << path_;
      return;
    }
    std::size_t count = get16(eocd + 10);
    std::size_t at = get32(eocd + 16);
    if (at == 0xffffffff) return;  // ZIP64: the headers' places are not needed by any test
    for (std::size_t i = 0; i < count; ++i) {
      headers_.push_back({get32(at + 42), at});
      at += 46 + get16(at + 28) + get16(at + 30) + get16(at + 32);
    }
  }

  // Sets the compression method in both headers of entry `i`.
  void setMethod(std::size_t i, std::uint16_t method) {
    put16(headers_.at(i).local + 8, method);
    put16(headers_.at(i).central + 10, method);
  }
  // Sets the uncompressed size in both headers of entry `i`.
  void setSize(std::size_t i, std::uint32_t size) {
    put32(headers_.at(i).local + 22, size);
    put32(headers_.at(i).central + 24, size);
  }
  void setCrc(std::size_t i, std::uint32_t crc) {
    put32(headers_.at(i).local + 14, crc);
    put32(headers_.at(i).central + 16, crc);
  }
  // Where entry `i`'s local header begins.
  std::size_t localHeader(std::size_t i) const { return headers_.at(i).local; }
  // Where entry `i`'s stored bytes begin.
  std::size_t dataOffset(std::size_t i) const {
    const std::size_t local = headers_.at(i).local;
    return local + 30 + get16(local + 26) + get16(local + 28);
  }
  std::uint32_t crc(std::size_t i) const { return static_cast<std::uint32_t>(get32(headers_.at(i).central + 16)); }
  // Replaces every occurrence of `from` by `to` (same length) anywhere in the archive.
  void replace(std::string_view from, std::string_view to) {
    ASSERT_EQ(from.size(), to.size());
    bool found = false;
    for (auto at = bytes_.find(from); at != std::string::npos; at = bytes_.find(from, at + 1)) {
      bytes_.replace(at, to.size(), to);
      found = true;
    }
    EXPECT_TRUE(found) << "no " << from << " in " << path_;
  }
  std::string& bytes() { return bytes_; }
  void save() {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
  }

 private:
  std::size_t get16(std::size_t at) const {
    return static_cast<unsigned char>(bytes_.at(at)) | static_cast<unsigned char>(bytes_.at(at + 1)) << 8;
  }
  std::size_t get32(std::size_t at) const { return get16(at) | get16(at + 2) << 16; }
  void put16(std::size_t at, std::uint16_t v) {
    bytes_.at(at) = static_cast<char>(v & 0xff);
    bytes_.at(at + 1) = static_cast<char>(v >> 8);
  }
  void put32(std::size_t at, std::uint32_t v) {
    put16(at, static_cast<std::uint16_t>(v & 0xffff));
    put16(at + 2, static_cast<std::uint16_t>(v >> 16));
  }

  std::filesystem::path path_;
  std::string bytes_;
  std::vector<Headers> headers_;
};

// Writes a stored-only archive by hand, for layouts the library's writer does not
// produce: sizes and offsets in ZIP64 extra fields, sizes after the data in a descriptor.
struct RawEntry {
  std::string name;
  std::string data;
  enum Layout { plain, zip64, descriptor } layout = plain;
};

inline std::string rawZip(const std::vector<RawEntry>& entries) {
  std::string out, central;
  auto put = [](std::string& s, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) s += static_cast<char>(v >> (8 * i) & 0xff);
  };
  for (const auto& e : entries) {
    const std::uint64_t offset = out.size();
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const bool z64 = e.layout == RawEntry::zip64, desc = e.layout == RawEntry::descriptor;
    const std::uint64_t size32 = z64 ? 0xffffffff : desc ? 0 : e.data.size();
    put(out, 0x04034b50, 4);
    put(out, z64 ? 45 : 20, 2);
    put(out, desc ? 8 : 0, 2);
    put(out, 0, 2);           // stored
    put(out, 0x00210000, 4);  // 1980-01-01 00:00
    put(out, desc ? 0 : crc, 4);
    put(out, size32, 4);
    put(out, size32, 4);
    put(out, e.name.size(), 2);
    put(out, z64 ? 20 : 0, 2);
    out += e.name;
    if (z64) {
      put(out, 1, 2);
      put(out, 16, 2);
      put(out, e.data.size(), 8);
      put(out, e.data.size(), 8);
    }
    out += e.data;
    if (desc) {
      put(out, 0x08074b50, 4);
      put(out, crc, 4);
      put(out, e.data.size(), 4);
      put(out, e.data.size(), 4);
    }
    put(central, 0x02014b50, 4);
    put(central, 3 << 8 | 45, 2);  // made on Unix
    put(central, z64 ? 45 : 20, 2);
    put(central, desc ? 8 : 0, 2);
    put(central, 0, 2);
    put(central, 0x00210000, 4);
    put(central, crc, 4);
    put(central, z64 ? 0xffffffff : e.data.size(), 4);
    put(central, z64 ? 0xffffffff : e.data.size(), 4);
    put(central, e.name.size(), 2);
    put(central, z64 ? 28 : 0, 2);
    put(central, 0, 2);  // comment
    put(central, 0, 2);  // disk
    put(central, 0, 2);  // internal attributes
    put(central, (S_IFREG | 0640u) << 16, 4);
    put(central, z64 ? 0xffffffff : offset, 4);
    central += e.name;
    if (z64) {
      put(central, 1, 2);
      put(central, 24, 2);
      put(central, e.data.size(), 8);
      put(central, e.data.size(), 8);
      put(central, offset, 8);
    }
  }
  const std::uint64_t centralAt = out.size(), end64At = centralAt + central.size();
  out += central;
  put(out, 0x06064b50, 4);
  put(out, 44, 8);
  put(out, 45, 2);
  put(out, 45, 2);
  put(out, 0, 4);
  put(out, 0, 4);
  put(out, entries.size(), 8);
  put(out, entries.size(), 8);
  put(out, central.size(), 8);
  put(out, centralAt, 8);
  put(out, 0x07064b50, 4);
  put(out, 0, 4);
  put(out, end64At, 8);
  put(out, 1, 4);
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  put(out, 0xffff, 2);
  put(out, 0xffff, 2);
  put(out, 0xffffffff, 4);
  put(out, 0xffffffff, 4);
  put(out, 0, 2);
  return out;
}

}  // namespace testing_support
