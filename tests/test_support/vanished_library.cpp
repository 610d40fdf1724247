// A library that the program beside it needs and that is not where its loader looks.
extern "C" int pelnira_test_vanished() { return 0; }
