/*
 * Pins the byte layouts, error texts and debug texts of the file and volume information records.
 * Two small helpers carry most cases: one encodes a record into a fresh vector, the other wraps
 * bytes in a cursor and decodes them at a numeric level. Expected bytes are written out by hand,
 * so a changed field order or width shows up even where encoder and decoder change together. The
 * error cases compare the whole described error, which makes the context strings part of what is
 * tested.
 */
#include "tessel/rdpdr/pdu/efs/information.hpp"

#include <gtest/gtest.h>

#include "tessel/core/encode.hpp"
#include "tessel/rdpdr/pdu/testing.hpp"

namespace tessel::rdpdr {
namespace {

using testing::describe;
using testing::hex;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed encode
// yields an empty vector, so the caller's own comparison fails too instead of reading an absent
// result.
template <class R>
std::vector<std::uint8_t> encode(const R& record) {
  auto bytes = core::encode_vec(record);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(std::vector<std::uint8_t>{});
}

// Takes the level as a plain number so that cases can also pass levels that have no name, such as
// 9. The length is the request's Length field, not the size of the bytes.
core::DecodeResult<FileInformationClass> decode(std::uint32_t level, std::uint32_t length,
                                                const std::vector<std::uint8_t>& bytes) {
  core::ReadCursor cursor(bytes);
  return FileInformationClass::decode(FileInformationClassLevel{level}, length, cursor);
}

// The both-directory record has no reserved byte before ShortName and the volume record none
// after SupportsObjects; peers of this client read them so.
TEST(InformationClassTest, LayoutsOfNamedRecords) {
  FileBothDirectoryInformation both;
  both.file_attributes = FileAttributes::FILE_ATTRIBUTE_ARCHIVE;
  both.file_name = "a.txt";
  const auto both_bytes = encode(FileInformationClass{both});
  // The fixed part of 93 bytes plus five UTF-16 units of two bytes gives 103. The name has no
  // terminating NUL in this record.
  ASSERT_EQ(both_bytes.size(), 103u);
  // Two 32-bit fields and six 64-bit fields take 56 bytes, so the attributes start at 56 and the
  // name length at 60. The length counts bytes, hence 10 for five characters.
  EXPECT_EQ(both_bytes[60], 10u);  // FileNameLength
  EXPECT_EQ(both_bytes[56], 0x20u);
  // ShortName starts at 69: the name length at 60, EaSize at 64 and the one-byte short name length
  // at 68 come first. Its 24 bytes end at 93, where the file name begins. A reserved byte would
  // shift both ranges by one.
  EXPECT_EQ(std::vector<std::uint8_t>(both_bytes.begin() + 69, both_bytes.begin() + 93),
            std::vector<std::uint8_t>(24, 0));
  EXPECT_EQ(std::vector<std::uint8_t>(both_bytes.begin() + 93, both_bytes.end()), hex("61 00 2E 00 74 00 78 00 74 00"));
  // What the client writes, it reads back.
  auto both_back = decode(3, 0, both_bytes);
  ASSERT_TRUE(both_back.has_value());
  EXPECT_EQ(*both_back, FileInformationClass{both});

  // The label length is 0x0A because the terminating NUL is counted: four letters and the NUL make
  // five units of two bytes. The whole record is 17 + 10 = 27 bytes.
  FileFsVolumeInformation volume{1, 0x11223344, Boolean{true}, "DATA"};
  EXPECT_EQ(encode(FileSystemInformationClass{volume}),
            hex("01 00 00 00 00 00 00 00 44 33 22 11 0A 00 00 00 01 44 00 41 00 54 00 41 00 00 00"));

  // Unlike the volume label, the file system name is written without a NUL, so its length is 8 for
  // four letters.
  FileFsAttributeInformation attributes{FileSystemAttributes(3), 255, "NTFS"};
  EXPECT_EQ(encode(FileSystemInformationClass{attributes}),
            hex("03 00 00 00 FF 00 00 00 08 00 00 00 4E 00 54 00 46 00 53 00"));

  // The rename name is also sent with its NUL, giving a length of 4 for one letter. The second
  // byte is a zero filler between the flag and the length.
  FileRenameInformation rename{Boolean{true}, "b"};
  EXPECT_EQ(encode(FileInformationClass{rename}), hex("01 00 04 00 00 00 62 00 00 00"));

  FileNamesInformation names{0, 4, "x"};
  EXPECT_EQ(encode(FileInformationClass{names}), hex("00 00 00 00 04 00 00 00 02 00 00 00 78 00"));

  // Two 64-bit sizes, one 32-bit link count and two single-byte flags make 22 bytes, with no
  // padding at the end.
  FileStandardInformation standard{4096, 10, 1, Boolean{false}, Boolean{true}};
  EXPECT_EQ(encode(FileInformationClass{standard}),
            hex("00 10 00 00 00 00 00 00 0A 00 00 00 00 00 00 00 01 00 00 00 00 01"));
}

TEST(InformationClassTest, SettableClassesDecode) {
  // Each time has a different value so that two swapped fields would make the comparison fail.
  auto basic = decode(4, 36,
                      hex("01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00"
                          " 04 00 00 00 00 00 00 00 80 00 00 00"));
  ASSERT_TRUE(basic.has_value());
  EXPECT_EQ(*basic, (FileInformationClass{FileBasicInformation{1, 2, 3, 4, FileAttributes(0x80)}}));

  // No buffer means delete on close; a byte present is kept as it is.
  EXPECT_EQ(*decode(13, 0, {}), FileInformationClass{FileDispositionInformation{1}});
  EXPECT_EQ(*decode(13, 1, hex("02")), FileInformationClass{FileDispositionInformation{2}});

  EXPECT_EQ(*decode(19, 8, hex("00 02 00 00 00 00 00 00")), FileInformationClass{FileAllocationInformation{0x200}});
  // The size is signed and the decoder passes a negative value through, so range checks belong to
  // whoever uses the record.
  EXPECT_EQ(*decode(20, 8, hex("FF FF FF FF FF FF FF FF")), FileInformationClass{FileEndOfFileInformation{-1}});

  // The filler byte is 05 here and has no effect on the result. The name's trailing NUL is
  // dropped, so the four name bytes become "b".
  auto rename = decode(10, 10, hex("01 05 04 00 00 00 62 00 00 00"));
  ASSERT_TRUE(rename.has_value());
  EXPECT_EQ(*rename, (FileInformationClass{FileRenameInformation{Boolean{true}, "b"}}));
  // Only a byte of 1 is true.
  auto not_true = decode(10, 10, hex("02 00 00 00 00 00"));
  ASSERT_TRUE(not_true.has_value());
  EXPECT_FALSE(std::get<FileRenameInformation>(not_true->value).replace_if_exists.value);
}

TEST(InformationClassTest, DecodeErrors) {
  struct Case {
    const char* what;
    std::uint32_t level;
    std::uint32_t length;
    const char* bytes;
    const char* error;
  };
  // The needed count belongs to the check that failed. In the rename case with 8 bytes, the 6
  // fixed bytes pass and the name then asks for 4 while 2 remain, so the text says 4 and not 10.
  const Case cases[] = {
      {"basic, 35 bytes", 4, 36,
       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       "FileBasicInformation needs 36"},
      {"rename, fixed part cut", 10, 6, "00 00 04 00 00",
       "tessel_rdpdr::pdu::efs::FileRenameInformation::decode needs 6"},
      {"rename, name beyond the buffer", 10, 8, "00 00 04 00 00 00 62 00",
       "tessel_rdpdr::pdu::efs::FileRenameInformation::decode needs 4"},
      {"disposition with a length and no byte", 13, 1, "",
       "tessel_rdpdr::pdu::efs::FileDispositionInformation::decode needs 1"},
      {"allocation, 7 bytes", 19, 8, "00 00 00 00 00 00 00",
       "tessel_rdpdr::pdu::efs::FileAllocationInformation::decode needs 8"},
      {"end of file, 7 bytes", 20, 8, "00 00 00 00 00 00 00",
       "tessel_rdpdr::pdu::efs::FileEndOfFileInformation::decode needs 8"},
      {"names, fixed part cut", 12, 0, "00 00 00 00", "FileNamesInformation needs 12"},
      {"stream information", 22, 0, "",
       "FileInformationClass::decode / FileInformationClassLevel / FileStreamInformation"},
      {"level 9", 9, 0, "", "FileInformationClass::decode / FileInformationClassLevel / FileInformationClassLevel(9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode(c.level, c.length, hex(c.bytes));
    // ASSERT ends the test here because calling error() on a successful result would be invalid.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(describe(r.error()), c.error);
  }
}

TEST(InformationClassTest, EncodeChecksTheRoom) {
  // One byte short of the 36 needed. The same shortage is reported under the record's name when it
  // is encoded directly and under the wrapper's name when it goes through the variant, because the
  // wrapper checks the room first.
  std::vector<std::uint8_t> buf(35);
  core::WriteCursor direct(buf);
  EXPECT_EQ(describe(FileBasicInformation{}.encode(direct).error()),
            "tessel_rdpdr::pdu::efs::FileBasicInformation::encode needs 36");
  core::WriteCursor wrapped(buf);
  EXPECT_EQ(describe(FileInformationClass{FileBasicInformation{}}.encode(wrapped).error()),
            "tessel_rdpdr::pdu::efs::FileInformationClass::encode needs 36");
  std::vector<std::uint8_t> small(31);
  core::WriteCursor volume(small);
  EXPECT_EQ(describe(FileSystemInformationClass{FileFsFullSizeInformation{}}.encode(volume).error()),
            "tessel_rdpdr::pdu::efs::FileSystemInformationClass::encode needs 32");
}

TEST(InformationClassTest, LevelTexts) {
  EXPECT_EQ(FileInformationClassLevel{13}.display(), "FileDispositionInformation");
  // Level 13 has a display name but is not among the levels that debug() names, so the two texts
  // differ on purpose.
  EXPECT_EQ(FileInformationClassLevel{13}.debug(), "FileInformationClassLevel(13)");
  EXPECT_EQ(FileInformationClassLevel{3}.debug(), "FileBothDirectoryInformation");
  EXPECT_EQ(FileInformationClassLevel{99}.display(), "FileInformationClassLevel(99)");
  // 0x80007 is 0x80000 + 4 + 2 + 1. The names come out from the highest bit to the lowest.
  EXPECT_EQ(FileSystemAttributes(0x80007).debug(),
            "FileSystemAttributes(FILE_READ_ONLY_VOLUME | FILE_UNICODE_ON_DISK | FILE_CASE_PRESERVED_NAMES | "
            "FILE_CASE_SENSITIVE_SEARCH)");
  // Names are shown by length only.
  FileNamesInformation names{0, 0, "secret.txt"};
  EXPECT_EQ(names.debug().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace tessel::rdpdr
