# The libraries the agent, its tests and its tools link, each under one name used across the tree:
# kx::curl, kx::mongoc, kx::bson, kx::ssl, kx::crypto, kx::zlib, kx::re2, kx::pugixml (and kx::icu,
# which only libmongoc links).
#
# libcurl, libmongoc and libbson come from scripts/build-deps (run by scripts/bootstrap): static
# libraries built from the Debian sources with only what the agent uses, under KX_DEPS_PREFIX.
# Without them the build falls back to Debian's shared libraries, whose libcurl brings LDAP,
# GnuTLS, Kerberos, SSH and RTMP into the process and whose libmongoc brings libmongocrypt and
# Cyrus SASL.
#
# KX_STATIC_LINK (the default of a Release build with those libraries) links every library but
# glibc's into the programs, which are linked at a fixed address (not as PIE): the
# pointers in the libraries' tables are then written by the linker instead of by the dynamic
# linker at each start, so those pages stay shared with the file and between agents, not private
# to each process (libcrypto alone has 0.4 MB of them).
set(KX_DEPS_PREFIX /opt/kx-docdb-metrics-deps CACHE PATH "Where scripts/build-deps installed libcurl and libmongoc")

set(KX_HAVE_DEPS OFF)
if(EXISTS ${KX_DEPS_PREFIX}/stamps/curl AND EXISTS ${KX_DEPS_PREFIX}/stamps/mongoc)
  set(KX_HAVE_DEPS ON)
endif()

set(kx_static_default OFF)
if(KX_HAVE_DEPS AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$" AND NOT KX_SANITIZE AND NOT KX_FUZZ)
  set(kx_static_default ON)
endif()
option(KX_STATIC_LINK "Link the libraries into the programs (needs scripts/build-deps)" ${kx_static_default})
if(KX_STATIC_LINK AND NOT KX_HAVE_DEPS)
  message(FATAL_ERROR "KX_STATIC_LINK needs the libraries of scripts/build-deps in ${KX_DEPS_PREFIX}")
endif()
if(NOT KX_HAVE_DEPS)
  message(WARNING "No libraries of scripts/build-deps in ${KX_DEPS_PREFIX}: linking Debian's shared libcurl and libmongoc")
endif()

# A static archive of the system (libfoo.a), or an error naming the package that ships it.
function(kx_find_archive var name package)
  find_library(${var} NAMES lib${name}.a)
  if(NOT ${var})
    message(FATAL_ERROR "lib${name}.a not found (Debian package ${package})")
  endif()
endfunction()

# kx::<name>: ARCHIVE, when given, is the library's own static archive; LIBS are what it needs.
# An archive is a library target of its own so that the linker always gets it before what it
# needs, whatever else brings those in earlier (as items of one list they kept the order of
# their first mention, which put libbson before libmongoc in a program that names both).
function(kx_dep name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "ARCHIVE" "LIBS;INCLUDES;DEFINES")
  if(arg_ARCHIVE)
    add_library(kx::${name} STATIC IMPORTED GLOBAL)
    set_target_properties(kx::${name} PROPERTIES IMPORTED_LOCATION "${arg_ARCHIVE}")
  else()
    add_library(kx::${name} INTERFACE IMPORTED GLOBAL)
  endif()
  set_target_properties(kx::${name} PROPERTIES INTERFACE_LINK_LIBRARIES "${arg_LIBS}")
  if(arg_INCLUDES)
    set_target_properties(kx::${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${arg_INCLUDES}")
  endif()
  if(arg_DEFINES)
    set_target_properties(kx::${name} PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINES}")
  endif()
endfunction()

# A tree configured before with the other kind of linking keeps the libraries it found then.
foreach(var OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY ZLIB_LIBRARY_RELEASE ZLIB_LIBRARY_DEBUG)
  if(DEFINED CACHE{${var}})
    string(REGEX MATCH "\\.a$" archive "${${var}}")
    if((archive AND NOT KX_STATIC_LINK) OR (NOT archive AND KX_STATIC_LINK))
      unset(${var} CACHE)
    endif()
  endif()
endforeach()
if(KX_STATIC_LINK)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(ZLIB_USE_STATIC_LIBS ON)
endif()
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
kx_dep(crypto LIBS OpenSSL::Crypto)
kx_dep(ssl LIBS OpenSSL::SSL kx::crypto)
kx_dep(zlib LIBS ZLIB::ZLIB)

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
if(KX_STATIC_LINK)
  kx_find_archive(KX_RE2_ARCHIVE re2 libre2-dev)
  kx_find_archive(KX_PUGIXML_ARCHIVE pugixml libpugixml-dev)
  kx_find_archive(KX_ICUUC_ARCHIVE icuuc libicu-dev)
  # ICU's data (30 MB) is linked too: code linked at a fixed address reads a shared library's
  # variable through a copy the dynamic linker makes at start, which would be 30 MB of private
  # memory. Linked in, it is read-only pages of the file, read only for SASLprep.
  kx_find_archive(KX_ICUDATA_LIBRARY icudata libicu-dev)
  kx_dep(re2 ARCHIVE ${KX_RE2_ARCHIVE} LIBS Threads::Threads INCLUDES "${RE2_INCLUDE_DIRS}")
  kx_dep(pugixml ARCHIVE ${KX_PUGIXML_ARCHIVE} INCLUDES "${PUGIXML_INCLUDE_DIRS}")
  kx_dep(icudata ARCHIVE ${KX_ICUDATA_LIBRARY})
  kx_dep(icu ARCHIVE ${KX_ICUUC_ARCHIVE} LIBS kx::icudata ${CMAKE_DL_LIBS})
else()
  kx_dep(re2 LIBS PkgConfig::RE2)
  kx_dep(pugixml LIBS PkgConfig::PUGIXML)
  pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
  kx_dep(icu LIBS PkgConfig::ICU)
endif()

if(KX_HAVE_DEPS)
  set(lib ${KX_DEPS_PREFIX}/lib)
  set(inc ${KX_DEPS_PREFIX}/include)
  kx_dep(curl ARCHIVE ${lib}/libcurl.a LIBS kx::ssl kx::zlib Threads::Threads
         INCLUDES ${inc} DEFINES CURL_STATICLIB)
  kx_dep(bson ARCHIVE ${lib}/libbson-static-1.0.a LIBS Threads::Threads rt m
         INCLUDES ${inc}/libbson-1.0 DEFINES BSON_STATIC)
  kx_dep(mongoc ARCHIVE ${lib}/libmongoc-static-1.0.a LIBS kx::bson kx::ssl kx::zlib kx::icu resolv rt
         INCLUDES ${inc}/libmongoc-1.0 DEFINES MONGOC_STATIC)
else()
  find_package(CURL REQUIRED)
  pkg_check_modules(MONGOC REQUIRED IMPORTED_TARGET libmongoc-1.0)
  pkg_check_modules(BSON REQUIRED IMPORTED_TARGET libbson-1.0)
  kx_dep(curl LIBS CURL::libcurl)
  kx_dep(bson LIBS PkgConfig::BSON)
  kx_dep(mongoc LIBS PkgConfig::MONGOC)
endif()

if(KX_STATIC_LINK)
  # The C++ runtime into the programs too; the symbols of the archives stay out of the dynamic
  # symbol table, which keeps the program's own (for its stack traces).
  set(archives libcurl.a libmongoc-static-1.0.a libbson-static-1.0.a libssl.a libcrypto.a libz.a
      libre2.a libpugixml.a libicuuc.a libicudata.a libstdc++.a libgcc.a libgcc_eh.a)
  list(JOIN archives ":" archives)
  add_compile_options(-fno-pie)
  add_link_options(-no-pie -static-libstdc++ -static-libgcc -Wl,--exclude-libs,${archives})
endif()
