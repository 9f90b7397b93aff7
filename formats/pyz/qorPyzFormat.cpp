#include "formats/pyz/qorPyzFormat.h"

#include <bitset>
#include <cstring>

#include "archive/qor7zArchive.h"
#include "formats/qorPycHeader.h"

uint8_t TqorPyzByteSource::ReadByte() {
  if (FNext == FAvailable) {
    UInt32 got = 0;
    HRESULT hr = FStream->Read(FBuffer, FBufferSize, &got);
    if (hr != S_OK) RaiseHResult(hr);
    if (got == 0 || got > FBufferSize)
      Refuse("TOC: the file ends %llu bytes into the TOC",
             static_cast<unsigned long long>(FConsumed));
    FAvailable = got;
    FNext = 0;
  }
  ++FConsumed;
  return FBuffer[FNext++];
}

UInt32 TqorPyzByteSource::ReadUInt32LE() {
  UInt32 v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<UInt32>(ReadByte()) << (8 * i);
  return v;
}

TqorMarshalHead TqorPyzTocReader::ReadType() {
  const TqorMarshalHead head = FMarshal.ReadType();
  FTypeAt = head.At;
  return head;
}

void TqorPyzTocReader::RefuseType(uint8_t type, const char* expected) const {
  Refuse("TOC entry %u: type 0x%02X at TOC offset %llu where %s belongs", FEntry, type,
         static_cast<unsigned long long>(FTypeAt), expected);
}

void TqorPyzRefTable::Mark(bool hasValue) {
  const size_t block = FCount / 64;
  if (block == FHasValue.size()) {
    FHasValue.push_back(0);
    FValuesBefore.push_back(FValues.size());
  }
  if (hasValue) FHasValue[block] |= uint64_t(1) << (FCount % 64);
  ++FCount;
}

TqorPyzRefTable::TKind TqorPyzRefTable::Get(size_t index, TValue* value) const {
  const uint64_t bits = FHasValue[index / 64];
  const unsigned bit = static_cast<unsigned>(index % 64);
  if (((bits >> bit) & 1) == 0) return kContainer;
  const uint64_t before = bits & ((uint64_t(1) << bit) - 1);
  *value = FValues[FValuesBefore[index / 64] + std::bitset<64>(before).count()];
  return value->Start == kIntegerTag ? kInteger : kString;
}

TqorPyzRefTable::TValue TqorPyzTocReader::Referenced(UInt32 index, TqorPyzRefTable::TKind kind) {
  if (index >= FRefs.Count())
    Refuse("TOC entry %u: back-reference %u, but only %zu objects are flagged", FEntry, index,
           FRefs.Count());
  TqorPyzRefTable::TValue value{0, 0};
  if (FRefs.Get(index, &value) != kind)
    Refuse("TOC entry %u: back-reference %u is to an object of another kind", FEntry, index);
  return value;
}

void TqorPyzTocReader::ReadHeader() {
  TqorMarshalHead head = ReadType();
  if (head.Base != kMarshalList && head.Base != kMarshalDict)
    RefuseType(head.Code, "the list or dict of entries");
  if (head.Numbered) FRefs.AddContainer();
  FFlagged = head.Numbered;
  FDict = head.Base == kMarshalDict;
  if (!FDict) {
    FMarshal.ReadPrefix(head);
    const Int32 count = static_cast<Int32>(head.Value);
    if (count < 0) Refuse("TOC: the list claims %d entries", count);
    FRemaining = static_cast<UInt32>(count);
  }
}

bool TqorPyzTocReader::Next(TqorPyzTocEntry& entry) {
  if (FDict) {
    const TqorMarshalHead head = ReadType();
    if (head.Code == kMarshalNull) return false;
    ReadNameOfType(head, entry);  // the key
  } else {
    if (FRemaining == 0) return false;
    --FRemaining;
    ReadTuple(2);
    ReadName(entry);
  }
  ReadInfo(entry);
  ++FEntry;
  return true;
}

void TqorPyzTocReader::ReadTuple(UInt32 count) {
  const char* expected = count == 2 ? "a (name, entry) pair" : "an entry tuple";
  TqorMarshalHead head = ReadType();
  if (head.Base != kMarshalSmallTuple && head.Base != kMarshalTuple)
    RefuseType(head.Code, expected);
  if (head.Numbered) FRefs.AddContainer();
  FMarshal.ReadPrefix(head);
  if (head.Value != count)
    Refuse("TOC entry %u: a tuple of %u items where %u belong", FEntry, head.Value, count);
}

void TqorPyzTocReader::ReadName(TqorPyzTocEntry& entry) { ReadNameOfType(ReadType(), entry); }

void TqorPyzTocReader::ReadNameOfType(TqorMarshalHead head, TqorPyzTocEntry& entry) {
  // A back-reference, flagged, is no form marshal writes.
  if (head.Code == kMarshalRef) {
    FMarshal.ReadPrefix(head);
    const TqorPyzRefTable::TValue ref = Referenced(head.Value, TqorPyzRefTable::kString);
    entry.NameStart = ref.Start;
    entry.NameLength = ref.Data;
    return;
  }
  if (head.Code == kMarshalStringRef) {
    FMarshal.ReadPrefix(head);
    const UInt32 index = head.Value;
    if (index >= FInterned.size())
      Refuse("TOC entry %u: interned string %u, but only %zu are interned", FEntry, index,
             FInterned.size());
    entry.NameStart = FInterned[index].Start;
    entry.NameLength = FInterned[index].Data;
    return;
  }
  // Every string form: Python 3's str in its four forms, Python 2's str
  // (bytes) and unicode.
  if (head.Form != TqorMarshalForm::Bytes32 && head.Form != TqorMarshalForm::Bytes8)
    RefuseType(head.Code, "a name");
  FMarshal.ReadPrefix(head);
  const UInt32 length = head.Value;
  if (length > kPyzMaxNames - FNames.size())
    Refuse("TOC entry %u: a name of %u bytes after %zu bytes of names, more than %llu", FEntry,
           length, FNames.size(), static_cast<unsigned long long>(kPyzMaxNames));
  // Read byte by byte: a length that the file does not hold ends in a
  // refusal when the bytes run out, having taken no more memory than bytes.
  entry.NameStart = static_cast<UInt32>(FNames.size());
  entry.NameLength = length;
  for (UInt32 i = 0; i < length; ++i) FNames += static_cast<char>(FMarshal.ReadByte("name"));
  // Numbered when read whole: a string holds no object that could be
  // numbered before it ends.
  if (head.Numbered) FRefs.AddString(entry.NameStart, length);
  if (head.Base == kMarshalInterned) FInterned.push_back({entry.NameStart, length});
}

void TqorPyzTocReader::ReadInfo(TqorPyzTocEntry& entry) {
  ReadTuple(3);
  entry.TypeCode = ReadInteger();
  entry.Position = static_cast<UInt32>(ReadInteger());
  entry.PackSize = static_cast<UInt32>(ReadInteger());
}

Int32 TqorPyzTocReader::ReadInteger() {
  TqorMarshalHead head = ReadType();
  if (head.Code == kMarshalRef) {
    FMarshal.ReadPrefix(head);
    return static_cast<Int32>(Referenced(head.Value, TqorPyzRefTable::kInteger).Data);
  }
  if (head.Base == kMarshalTrue || head.Base == kMarshalFalse)
    return head.Base == kMarshalTrue ? 1 : 0;
  if (head.Base != kMarshalInt && head.Base != kMarshalLong) RefuseType(head.Code, "an integer");
  FMarshal.ReadPrefix(head);
  const Int32 value = head.Base == kMarshalLong ? ReadLong(static_cast<Int32>(head.Value))
                                                : static_cast<Int32>(head.Value);
  if (head.Numbered) FRefs.AddInteger(value);
  return value;
}

Int32 TqorPyzTocReader::ReadLong(Int32 count) {
  // Python 2 gives a module's position as a long (what a file's tell()
  // returns there): 15-bit digits, the least significant first, the sign
  // that of the count. A 32-bit value needs three digits at most.
  const UInt32 digits = count < 0 ? 0u - static_cast<UInt32>(count) : static_cast<UInt32>(count);
  if (digits > 3) Refuse("TOC entry %u: a long of %d digits where 32 bits belong", FEntry, count);
  UInt64 magnitude = 0;
  for (UInt32 i = 0; i < digits; ++i) {
    const UInt32 digit = FMarshal.ReadUInt16("long's digit");
    if (digit > 0x7FFF)
      Refuse("TOC entry %u: a long's digit 0x%04X is above 15 bits", FEntry, digit);
    magnitude |= static_cast<UInt64>(digit) << (15 * i);
  }
  if (magnitude > 0xFFFFFFFFu)
    Refuse("TOC entry %u: a long of %llu is wider than 32 bits", FEntry,
           static_cast<unsigned long long>(magnitude));
  const UInt32 bits = static_cast<UInt32>(magnitude);
  return static_cast<Int32>(count < 0 ? 0u - bits : bits);
}

std::wstring PyzItemPath(const char* name, size_t length, Int32 typeCode, UInt32 nonameNumber) {
  // A name ends at its first zero byte, as in a package: the host's file
  // system would cut the path there and write somewhere else than listed.
  const void* zero = length ? std::memchr(name, 0, length) : nullptr;
  if (zero) length = static_cast<size_t>(static_cast<const char*>(zero) - name);
  // A path longer than kMaxItemPath keeps only its start: every character
  // comes from at most 4 bytes of UTF-8, so a name cut at a character's start
  // after kPyzPathBytes still gives more than the path keeps, and the same
  // start. Work per path stays bounded whatever the name's length.
  if (length > kPyzPathBytes) {
    length = kPyzPathBytes;
    while (length > 0 && (static_cast<uint8_t>(name[length]) & 0xC0) == 0x80) --length;
  }
  std::wstring text = DecodeText(CP_UTF8, name, length);
  if (text.empty()) text = L"*NoName" + std::to_wstring(nonameNumber) + L"*";
  // One pass: two dots in a row become one underscore, then each dot a
  // folder.
  size_t to = 0;
  for (size_t from = 0; from < text.size(); ++from) {
    if (text[from] == L'.' && from + 1 < text.size() && text[from + 1] == L'.') {
      text[to++] = L'_';
      ++from;
    } else {
      text[to++] = text[from] == L'.' ? kItemPathSeparator : text[from];
    }
  }
  text.resize(to);
  ToHostSeparators(text);
  // The path is kept for as long as the archive is open: made in a string
  // of exactly its length (appending to the name would double its room).
  if (typeCode == kPyzNamespacePackage) return text;
  const bool package = typeCode == kPyzPackage || typeCode == kPyzPackage2;
  std::wstring path;
  path.reserve(text.size() + (package ? 9 : 0) + 4);
  path += text;
  if (package) {
    path += kItemPathSeparator;
    path += L"__init__";
  }
  path += L".pyc";
  return path;
}

TqorPyzTocForm PyzTocFormOfMagic(const uint8_t magic[4]) {
  if (PycMagicIsPython2(magic)) return TqorPyzTocForm::kPython2;
  const UInt32 version = PythonVersionOfMagic(magic);
  // A magic that the table does not know is of a Python newer than it.
  if (version != 0 && version < 304) return TqorPyzTocForm::kPython30;
  return TqorPyzTocForm::kPython34;
}

namespace {

class TTocEncoder {
 public:
  TTocEncoder(std::string& out, TqorPyzTocForm form) : FOut(out), FForm(form) {}

  void Byte(uint8_t b) { FOut += static_cast<char>(b); }
  void UInt32LE(UInt32 v) {
    for (int i = 0; i < 4; ++i) Byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  // Takes the next number of the flagged objects.
  void Flagged(uint8_t code) {
    Byte(static_cast<uint8_t>(code | kMarshalFlagRef));
    ++FRefs;
  }
  void Tuple(UInt32 count) {
    if (FForm == TqorPyzTocForm::kPython34) {
      Byte(kMarshalSmallTuple);
      Byte(static_cast<uint8_t>(count));
    } else {
      Byte(kMarshalTuple);
      UInt32LE(count);
    }
  }
  void Name(const std::string& name) {
    const UInt32 length = static_cast<UInt32>(name.size());
    switch (FForm) {
      case TqorPyzTocForm::kPython2: Byte(kMarshalString); break;
      case TqorPyzTocForm::kPython30: Byte(kMarshalUnicode); break;
      case TqorPyzTocForm::kPython34: {
        bool ascii = true;
        for (char c : name) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
        if (ascii && length < 256) {
          Flagged(kMarshalShortAscii);
          Byte(static_cast<uint8_t>(length));
          FOut += name;
          return;
        }
        Flagged(ascii ? kMarshalAscii : kMarshalUnicode);
        break;
      }
    }
    UInt32LE(length);
    FOut += name;
  }
  void Integer(Int32 value) {
    if (FForm == TqorPyzTocForm::kPython34 && value >= -5 && value <= 256) {
      // CPython's small integers are shared: flagged once, referred to after.
      Int32& ref = FSmall[value + 5];
      if (ref >= 0) {
        Byte(kMarshalRef);
        UInt32LE(static_cast<UInt32>(ref));
        return;
      }
      ref = static_cast<Int32>(FRefs);
      Flagged(kMarshalInt);
    } else {
      Byte(kMarshalInt);
    }
    UInt32LE(static_cast<UInt32>(value));
  }

 private:
  std::string& FOut;
  TqorPyzTocForm FForm;
  UInt32 FRefs = 0;
  std::vector<Int32> FSmall = std::vector<Int32>(262, -1);
};

}  // namespace

std::string EncodePyzToc(const std::vector<TqorPyzTocRecord>& records, TqorPyzTocForm form,
                         bool asDict, bool flagList) {
  std::string out;
  TTocEncoder e(out, form);
  const bool refs = form == TqorPyzTocForm::kPython34;
  if (asDict) {
    if (refs && flagList)
      e.Flagged(kMarshalDict);
    else
      e.Byte(kMarshalDict);
  } else {
    if (refs && flagList)
      e.Flagged(kMarshalList);
    else
      e.Byte(kMarshalList);
    e.UInt32LE(static_cast<UInt32>(records.size()));
  }
  for (const TqorPyzTocRecord& r : records) {
    if (!asDict) e.Tuple(2);
    e.Name(r.Name);
    e.Tuple(3);
    if (asDict && form == TqorPyzTocForm::kPython2)
      e.Byte(r.TypeCode == kPyzPackage || r.TypeCode == kPyzPackage2 ? kMarshalTrue
                                                                     : kMarshalFalse);
    else
      e.Integer(r.TypeCode);
    e.Integer(static_cast<Int32>(r.Position));
    e.Integer(static_cast<Int32>(r.PackSize));
  }
  if (asDict) e.Byte(kMarshalNull);
  return out;
}
