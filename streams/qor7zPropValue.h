// Property values received from the host: conversion to text and release.
#pragma once

#include <string>

#include "plugin/qor7zUtils.h"

// Turns a value of any common variant type into text. Unsupported types give
// E_INVALIDARG with empty text. A file time that cannot be converted raises.
HRESULT PropValueToText(const PROPVARIANT& value, std::wstring& text);

// Releases what a value holds and empties it; E_INVALIDARG (value untouched)
// for types it does not accept.
HRESULT ClearPropValue(PROPVARIANT* value);
