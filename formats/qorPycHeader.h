// The header of a compiled-Python (.pyc) file, written in front of compiled
// code that is stored without one (CArchive scripts, PYZ modules), so that
// the extracted file is an ordinary .pyc that its Python loads.
#pragma once

#include <string>

#include "formats/qorPythonTable.h"
#include "plugin/qor7zInterfaces.h"

// The four magic bytes and the length of a header.
struct TqorPycHeader {
  uint8_t Magic[4];
  UInt32 Length;  // 8, 12 or 16
};

// Whether the Python table knows the final magic of a Python version.
bool PycMagicKnown(UInt32 pythonVersion);

// The header length for a Python version: 8 before 3.3, 12 up to 3.6, 16
// from 3.7 on.
UInt32 PycHeaderSize(UInt32 pythonVersion);

// The magic number of a version's final release. Where the table holds none,
// never one of an older Python: for a version newer than the table (3.17 on)
// the newest magic Tarn knows (3.16's), for a version of the table that
// PyInstaller never built for the first magic of its development.
uint16_t PycMagicForVersion(UInt32 pythonVersion);

// The header that the given Python version's own .pyc files carry: the magic
// above and the length above.
TqorPycHeader PycHeaderForVersion(UInt32 pythonVersion);

// The header for the magic of a PYZ archive (the four bytes that start the
// .pyc files of the Python that wrote it); the length follows from the magic.
TqorPycHeader PycHeaderForMagic(const uint8_t magic[4]);

// Whether a .pyc magic is one of Python 2's (2.0 to 2.7).
bool PycMagicIsPython2(const uint8_t magic[4]);

// Writes the header: the magic as one 4-byte write, then 4-byte writes of
// zeros. A failing write is raised with its code; a write that the stream
// does not take (S_FALSE) is raised as E_FAIL.
void WritePycHeader(ISequentialOutStream* stream, const TqorPycHeader& header);
void WritePycHeader(ISequentialOutStream* stream, UInt32 pythonVersion);
