#include "formats/carchive/qorCArchive.h"
#include "formats/nuitka/qorNuitka.h"
#include "formats/pyz/qorPyz.h"
#include "library/qor7zExports.h"

// The format index is the order of registration: CArchive 0, ZlibArchive 1,
// Nuitka 2.
void RegisterTarnFormats() {
  RegisterFormatClass(&ArchiveClassOf<Tqor7zCArchiveArchive>());
  RegisterFormatClass(&ArchiveClassOf<Tqor7zZlibArchiveArchive>());
  RegisterFormatClass(&ArchiveClassOf<Tqor7zNuitkaArchive>());
}
