# The start-up benchmark runs the fixture build of the program.
add_dependencies(startup_bench orvel-ai-runtime-fixture)
