#pragma once

namespace quillane {
/// The whole program: parse, start up, run `setup`, report the failure.
int setupMain(int argc, char** argv);
}
