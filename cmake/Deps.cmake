# Every outside library is found here once; modules link the imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)

pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(DUKTAPE REQUIRED IMPORTED_TARGET duktape)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
pkg_check_modules(ZBAR REQUIRED IMPORTED_TARGET zbar)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(PANGO REQUIRED IMPORTED_TARGET pangocairo fontconfig)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET
  libavcodec libavformat libavutil libswscale libswresample)
pkg_check_modules(VPX REQUIRED IMPORTED_TARGET vpx)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(AMRWB REQUIRED IMPORTED_TARGET opencore-amrwb vo-amrwbenc)
pkg_check_modules(WEBRTC_APM REQUIRED IMPORTED_TARGET webrtc-audio-processing)

find_path(BCG729_INCLUDE_DIR bcg729/encoder.h REQUIRED)
find_library(BCG729_LIBRARY bcg729 REQUIRED)
add_library(kuvo::bcg729 INTERFACE IMPORTED)
target_include_directories(kuvo::bcg729 INTERFACE ${BCG729_INCLUDE_DIR})
target_link_libraries(kuvo::bcg729 INTERFACE ${BCG729_LIBRARY})

find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
add_library(kuvo::yuv INTERFACE IMPORTED)
target_include_directories(kuvo::yuv INTERFACE ${LIBYUV_INCLUDE_DIR})
target_link_libraries(kuvo::yuv INTERFACE ${LIBYUV_LIBRARY})

# OpenCV's face cascade, without pkg-config (Debian's opencv4.pc pulls in every module).
find_path(OPENCV_INCLUDE_DIR opencv2/objdetect.hpp PATH_SUFFIXES opencv4 REQUIRED)
find_library(OPENCV_OBJDETECT_LIBRARY opencv_objdetect REQUIRED)
find_library(OPENCV_IMGPROC_LIBRARY opencv_imgproc REQUIRED)
find_library(OPENCV_CORE_LIBRARY opencv_core REQUIRED)
add_library(kuvo::opencv INTERFACE IMPORTED)
target_include_directories(kuvo::opencv SYSTEM INTERFACE ${OPENCV_INCLUDE_DIR})
target_link_libraries(kuvo::opencv INTERFACE ${OPENCV_OBJDETECT_LIBRARY} ${OPENCV_IMGPROC_LIBRARY}
  ${OPENCV_CORE_LIBRARY})

find_path(INIPARSER_INCLUDE_DIR iniparser.h PATH_SUFFIXES iniparser REQUIRED)
find_library(INIPARSER_LIBRARY iniparser REQUIRED)
add_library(kuvo::iniparser INTERFACE IMPORTED)
target_include_directories(kuvo::iniparser INTERFACE ${INIPARSER_INCLUDE_DIR})
target_link_libraries(kuvo::iniparser INTERFACE ${INIPARSER_LIBRARY})

if(KUVO_BENCH)
  find_package(benchmark REQUIRED)
endif()
