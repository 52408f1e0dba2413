#!/usr/bin/env bash
# Starts the desktop client once it exists.
echo "The Orvex desktop client is not built yet: the project has only the protocol core's records."
echo "Run the tests with scripts/test.sh."
exit 1
