// The fake-api helper, shared with the API tests.
#include "api/fake_api_helper.cc"
