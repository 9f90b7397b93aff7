// The library's version, as the host shows it.
#pragma once

#define TARN_VERSION_MAJOR 1
#define TARN_VERSION_MINOR 0
#define TARN_VERSION_TEXT "1.0"
