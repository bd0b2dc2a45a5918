# kavri::libusb: Debian's libusb-1.0 through pkg-config.
if(NOT TARGET kavri::libusb)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
  add_library(kavri::libusb ALIAS PkgConfig::LIBUSB)
endif()
