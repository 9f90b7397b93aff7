#include "formats/qorPyInstallerTable.h"

namespace {

const TqorPyiTypeCode kTypeCodes[] = {
    {'b', L"binary", false, false, false},
    {'d', L"dependency", true, false, false},
    {'l', L"splash screen", false, false, false},
    {'m', L"Python module", false, true, false},
    {'M', L"Python package", false, true, false},
    {'n', L"symbolic link", false, false, false},
    {'o', L"runtime option", true, false, false},
    {'s', L"Python script", false, true, true},
    {'x', L"data", false, false, false},
    {'z', L"frozen Python code", false, false, false},
    {'Z', L"frozen Python code", false, false, false},
};

}  // namespace

std::wstring PyzTypeText(Int32 typeCode) {
  switch (typeCode) {
    case kPyzModule: return L"Python module";
    case kPyzPackage:
    case kPyzPackage2: return L"Python package";
    case kPyzNamespacePackage: return L"namespace package";
    default: return std::to_wstring(typeCode);
  }
}

const TqorPyiTypeCode* FindPyiTypeCode(uint8_t code) {
  for (const TqorPyiTypeCode& row : kTypeCodes)
    if (row.Code == code) return &row;
  return nullptr;
}
