#!/usr/bin/env bash
# Starts the desktop client once it exists.
echo "The Orvex desktop application is not built yet: the protocol core, the broker client and the"
echo "session windows exist, but not the main window that ties them together."
echo "Run the tests with scripts/test.sh."
exit 1
