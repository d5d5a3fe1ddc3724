// Visibility of the kernels that the shared library exports for direct
// calls. Everything else in the library is hidden.
#pragma once

#define VESK_EXPORT __attribute__((visibility("default")))
