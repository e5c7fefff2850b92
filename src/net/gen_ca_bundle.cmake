# cmake -DIN=<pem file> -DOUT=<.cc file> -P gen_ca_bundle.cmake
file(READ ${IN} pem)
string(FIND "${pem}" "-----BEGIN CERTIFICATE-----" first)
if(first EQUAL -1)
  message(FATAL_ERROR "${IN} holds no PEM certificate")
endif()
string(FIND "${pem}" ")kxpem" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw-string delimiter")
endif()
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\nnamespace kx::net {\n"
  "extern const char kEmbeddedCABundle[];\nextern const unsigned long kEmbeddedCABundleSize;\n"
  "const char kEmbeddedCABundle[] = R\"kxpem(${pem})kxpem\";\n"
  "const unsigned long kEmbeddedCABundleSize = sizeof(kEmbeddedCABundle) - 1;\n}\n")
