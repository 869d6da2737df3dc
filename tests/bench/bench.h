// The wire-level test bench, in one include: a throwaway CA, a scriptable HTTPS server, a CONNECT
// proxy for outside host names, the tool runner, independent Signature V4 and V2 checks and scratch
// files.
#pragma once

#include "tests/bench/connect_proxy.h"
#include "tests/bench/files.h"
#include "tests/bench/process.h"
#include "tests/bench/sigv2_check.h"
#include "tests/bench/sigv4_check.h"
#include "tests/bench/test_ca.h"
#include "tests/bench/test_server.h"
