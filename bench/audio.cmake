# Audio pipeline: processBlock cost, encoding-thread CPU against raw libopus, frame-to-queue time.
tv_add_bench(tv_audio_bench SOURCES audio_bench.cpp)
