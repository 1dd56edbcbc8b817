# The audio processing module's library: its 1.x interface where the system
# has it (Debian 13 has 1.3), else its 0.3 interface (Debian 12). Sets
# ZARVI_PROCESSING_MODULE_TARGET (the library to link),
# ZARVI_PROCESSING_MODULE_API (v1 or v03, the suffix of the sources written
# for it) and ZARVI_PROCESSING_MODULE_NAME (the library and its version).
pkg_check_modules(WEBRTC_APM1 QUIET IMPORTED_TARGET webrtc-audio-processing-1)
if(WEBRTC_APM1_FOUND)
  set(ZARVI_PROCESSING_MODULE_TARGET PkgConfig::WEBRTC_APM1)
  set(ZARVI_PROCESSING_MODULE_API v1)
  set(ZARVI_PROCESSING_MODULE_NAME "webrtc-audio-processing ${WEBRTC_APM1_VERSION}")
else()
  pkg_check_modules(WEBRTC_APM03 REQUIRED IMPORTED_TARGET webrtc-audio-processing)
  set(ZARVI_PROCESSING_MODULE_TARGET PkgConfig::WEBRTC_APM03)
  set(ZARVI_PROCESSING_MODULE_API v03)
  set(ZARVI_PROCESSING_MODULE_NAME "webrtc-audio-processing ${WEBRTC_APM03_VERSION}")
endif()
message(STATUS "Processing module: ${ZARVI_PROCESSING_MODULE_NAME}")
