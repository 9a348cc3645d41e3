#pragma once
// ZIP archives made in memory for tests, member by member with the
// compression method chosen, names written exactly as given (also "../x"
// or "/abs", which no real tool would keep).

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovalin::testing {

enum class ZipMethod : uint16_t { Store = 0, Deflate = 8, Bzip2 = 12, Lzma = 14, Zstd = 93, Xz = 95 };

/// The dictionary of the LZMA members zip_compress() makes.
inline constexpr uint32_t kZipLzmaDictionary = 64 * 1024;

struct ZipMember {
  std::string name;
  std::string content;
  ZipMethod method = ZipMethod::Deflate;
};

inline std::string zip_compress(const std::string& in, ZipMethod method) {
  std::string out;
  switch (method) {
    case ZipMethod::Store:
      return in;
    case ZipMethod::Deflate: {
      z_stream z{};
      deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      out.resize(deflateBound(&z, in.size()) + 16);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z.avail_in = static_cast<uInt>(in.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
      out.resize(z.total_out);
      deflateEnd(&z);
      return out;
    }
    case ZipMethod::Bzip2: {
      unsigned int n = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
      out.resize(n);
      if (BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(in.data()),
                                   static_cast<unsigned int>(in.size()), 9, 0, 0) != BZ_OK) {
        throw std::runtime_error("bzip2");
      }
      out.resize(n);
      return out;
    }
    case ZipMethod::Lzma: {
      // A version, the properties' size and the five bytes of properties,
      // then the raw stream.
      lzma_options_lzma opt{};
      lzma_lzma_preset(&opt, 6);
      opt.dict_size = kZipLzmaDictionary;
      const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
      out.resize(in.size() + in.size() / 2 + 1024);
      size_t pos = 9;
      if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(in.data()),
                                 in.size(), reinterpret_cast<uint8_t*>(out.data()), &pos,
                                 out.size()) != LZMA_OK) {
        throw std::runtime_error("lzma");
      }
      out.resize(pos);
      const uint32_t props = (opt.pb * 5 + opt.lp) * 9 + opt.lc;
      const char head[] = {9, 4, 5, 0, static_cast<char>(props)};
      std::copy(head, head + 5, out.begin());
      for (int i = 0; i < 4; ++i) out[5 + i] = static_cast<char>((opt.dict_size >> (8 * i)) & 0xFF);
      return out;
    }
    case ZipMethod::Zstd: {
      out.resize(ZSTD_compressBound(in.size()));
      const size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
      if (ZSTD_isError(n)) throw std::runtime_error("zstd");
      out.resize(n);
      return out;
    }
    case ZipMethod::Xz: {
      out.resize(lzma_stream_buffer_bound(in.size()));
      size_t pos = 0;
      if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                                  reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                                  reinterpret_cast<uint8_t*>(out.data()), &pos,
                                  out.size()) != LZMA_OK) {
        throw std::runtime_error("xz");
      }
      out.resize(pos);
      return out;
    }
  }
  return out;
}

inline std::string make_zip(const std::vector<ZipMember>& members) {
  auto put16 = [](std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
  };
  auto put32 = [&](std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
  };
  std::string out;
  std::string central;
  for (const ZipMember& m : members) {
    const bool folder = !m.name.empty() && m.name.back() == '/';
    const ZipMethod method = folder ? ZipMethod::Store : m.method;
    const std::string data = zip_compress(m.content, method);
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(m.content.data()), static_cast<uInt>(m.content.size())));
    const uint16_t needed = method == ZipMethod::Bzip2 ? 46 : (method == ZipMethod::Store || method == ZipMethod::Deflate ? 20 : 63);
    const uint32_t offset = static_cast<uint32_t>(out.size());
    auto common = [&](std::string& s) {
      put16(s, needed);
      put16(s, 0x0800);  // names are UTF-8
      put16(s, static_cast<uint16_t>(method));
      put16(s, 0);                 // time
      put16(s, (44 << 9) | (1 << 5) | 1);  // 2024-01-01
      put32(s, crc);
      put32(s, static_cast<uint32_t>(data.size()));
      put32(s, static_cast<uint32_t>(m.content.size()));
      put16(s, static_cast<uint16_t>(m.name.size()));
      put16(s, 0);  // extra
    };
    put32(out, 0x04034b50);
    common(out);
    out += m.name;
    out += data;

    put32(central, 0x02014b50);
    put16(central, (3 << 8) | 63);
    common(central);
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, folder ? ((040755u << 16) | 0x10) : (0100644u << 16));
    put32(central, offset);
    central += m.name;
  }
  const uint32_t central_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint16_t>(members.size()));
  put16(out, static_cast<uint16_t>(members.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

/// One member as a writer that cannot seek back leaves it: the local header
/// gives neither sizes nor checksum (they follow the data), and no central
/// directory closes the archive, so a reader learns the size only at the end.
inline std::string make_streamed_zip(const ZipMember& m) {
  auto put32 = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  std::string out = make_zip({m});
  const std::string data = zip_compress(m.content, m.method);
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(m.content.data()), static_cast<uInt>(m.content.size())));
  out.resize(30 + m.name.size() + data.size());  // the local record alone
  out[6] = static_cast<char>(out[6] | 0x08);     // sizes after the data
  for (size_t i = 14; i < 26; ++i) out[i] = 0;
  put32(out, 0x08074b50);
  put32(out, crc);
  put32(out, static_cast<uint32_t>(data.size()));
  put32(out, static_cast<uint32_t>(m.content.size()));
  // Room for a reader that looks ahead for a 64-bit descriptor.
  out.append(8, '\0');
  return out;
}

/// The raw deflate stream of `size` zero bytes (a multiple of 1 MiB), made
/// without touching that many bytes: one 1 MiB piece compressed after a full
/// flush is the same piece wherever it stands, so it is repeated. About a
/// kilobyte per MiB, as the archives of a decompression bomb.
inline std::string deflated_zeros(uint64_t size) {
  constexpr uInt kPiece = 1 << 20;
  const std::string zeros(kPiece, '\0');
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  const auto step = [&](uInt n, int flush) {
    std::string out(deflateBound(&z, kPiece) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = n;
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    // Only ever shrinks: g++ 12 reads a resize here as a possible growth by
    // almost 2^64 bytes and refuses the build.
    out.erase(out.size() - z.avail_out);
    return out;
  };
  const std::string first = step(kPiece, Z_FULL_FLUSH);
  const std::string piece = step(kPiece, Z_FULL_FLUSH);
  const std::string last = step(0, Z_FINISH);
  deflateEnd(&z);
  std::string out = first;
  for (uint64_t done = 2 * uint64_t{kPiece}; done <= size; done += kPiece) out += piece;
  out += last;
  return out;
}

/// The CRC-32 of `size` zero bytes (a multiple of 1 MiB).
inline uint32_t crc_of_zeros(uint64_t size) {
  const std::string zeros(1 << 20, '\0');
  const uLong piece = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), 1 << 20);
  uLong crc = 0;
  for (uint64_t done = 0; done < size; done += zeros.size()) {
    crc = crc32_combine(crc, piece, static_cast<z_off_t>(zeros.size()));
  }
  return static_cast<uint32_t>(crc);
}

/// An archive of one deflate member of `size` zero bytes (a multiple of 1 MiB,
/// below 4 GiB) in a few kilobytes per GiB. With `stated` its headers give
/// the size; without, the sizes follow the data and no central directory
/// closes the archive, so only the decoded bytes tell how large it is.
inline std::string zero_bomb_zip(const std::string& name, uint64_t size, bool stated) {
  auto put16 = [](std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
  };
  auto put32 = [&](std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
  };
  const std::string data = deflated_zeros(size);
  const uint32_t crc = crc_of_zeros(size);
  const auto header = [&](std::string& s, bool sizes) {
    put16(s, 20);
    put16(s, sizes ? 0x0800 : 0x0808);
    put16(s, 8);
    put16(s, 0);
    put16(s, (44 << 9) | (1 << 5) | 1);
    put32(s, sizes ? crc : 0);
    put32(s, sizes ? static_cast<uint32_t>(data.size()) : 0);
    put32(s, sizes ? static_cast<uint32_t>(size) : 0);
    put16(s, static_cast<uint16_t>(name.size()));
    put16(s, 0);
  };
  std::string out;
  put32(out, 0x04034b50);
  header(out, stated);
  out += name;
  out += data;
  if (!stated) {
    put32(out, 0x08074b50);
    put32(out, crc);
    put32(out, static_cast<uint32_t>(data.size()));
    put32(out, static_cast<uint32_t>(size));
    out.append(8, '\0');
    return out;
  }
  std::string central;
  put32(central, 0x02014b50);
  put16(central, (3 << 8) | 63);
  header(central, true);
  put16(central, 0);
  put16(central, 0);
  put16(central, 0);
  put32(central, 0100644u << 16);
  put32(central, 0);
  central += name;
  const uint32_t central_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

}  // namespace kovalin::testing
