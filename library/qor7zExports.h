// The functions that the library exports to the host.
#pragma once

#include "plugin/qor7zInterfaces.h"

extern "C" {
QOR_EXPORT HRESULT WINAPI CreateObject(const GUID* classID, const GUID* iid, void** out);
QOR_EXPORT HRESULT WINAPI GetNumberOfFormats(UInt32* count);
QOR_EXPORT HRESULT WINAPI GetHandlerProperty2(UInt32 formatIndex, PROPID propID,
                                              PROPVARIANT* value);
QOR_EXPORT HRESULT WINAPI GetIsArc(UInt32 formatIndex, Func_IsArc* isArc);
#ifndef _WIN32
// Asked by the host on Linux before anything else: property 0, the interface
// type (0: IUnknown without a virtual destructor), and 1, the version.
QOR_EXPORT HRESULT WINAPI GetModuleProp(PROPID propID, PROPVARIANT* value);
#endif
}

// Registers the library's format classes, in format-index order. Runs once,
// when the library is loaded.
void RegisterTarnFormats();
