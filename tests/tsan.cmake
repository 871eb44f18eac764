# Under ThreadSanitizer (QUENNET_SANITIZE=thread, `scripts/test tsan`) these tests are not run: what
# they measure means nothing there. Appended to the per-area file that ctest reads after each
# area's discovered tests; names an area does not have are passed over.
set(QUENNET_TSAN_DISABLED_TESTS
  # Peak resident memory under attack: ThreadSanitizer's shadow memory is several times the heap.
  relay.RelayListenerTest.AttacksFromRawPeersCostBoundedMemoryAndTimeAndAreGivenBack
  # The heap a child holds, read from the C library's allocator, which ThreadSanitizer replaces: it
  # would pass without measuring anything.
  relay.RelayTest.AChildThatDoesNotReadHoldsNoMoreThanItsReplyQueuesWorthOfTheTeam
  # A browser against the API page: checks what the page shows, in minutes under ThreadSanitizer.
  handlers.ApiPageBrowserCheck
  handlers.EdgeApiPageBrowserCheck
)
foreach(test IN LISTS QUENNET_TSAN_DISABLED_TESTS)
  string(APPEND long_tests_content "set_tests_properties([==[${test}]==] PROPERTIES DISABLED TRUE)\n")
endforeach()
# The races run round after round take several times longer.
foreach(test IN LISTS QUENNET_LONG_TESTS)
  string(APPEND long_tests_content "set_tests_properties([==[${test}]==] PROPERTIES TIMEOUT 900)\n")
endforeach()
