#pragma once
// The feed reader for a calendar test whose read takes a good part of a request's processor time
// (the reader's own limit, kRequestCpu): the reader program itself, within its limits; but under the
// sanitizers, where such a read takes several times as much (and more on a busy machine), the real
// reader's loop in the test reader, given the time it takes while this object lives. Only for the
// calendar tests, whose program is told where both readers are.
#include "tests/support/temp_env.hpp"

namespace calendar_test {

struct HeavyReadReader {
#if defined(__SANITIZE_ADDRESS__)
  nimbrel::testing::ScopedEnv request_cpu{"NIMBREL_TEST_READER_REQUEST_CPU", "1000"};
  const char* program = NIMBREL_ICS_TEST_READER;
#else
  const char* program = NIMBREL_ICS_READER;
#endif
};

}  // namespace calendar_test
