# The two commands: `make demo` and `make test`. Both install what is missing,
# configure, build, then run.

BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
DEMO_DIR   ?= $(BUILD)/demo
FUZZ_SECONDS ?= 600

.PHONY: all deps build build-asan demo test test-release test-asan fuzz-smoke fuzz bench clean

# A preview picture of the demo cloud $(1), written beside it.
define preview
	@$(BUILD)/src/utils/ptcinfo/furlo-ptcinfo --preview $(DEMO_DIR)/$(1).png $(DEMO_DIR)/$(1).ptc
	@echo "Preview: $(DEMO_DIR)/$(1).png"
endef

all: build

deps:
	@scripts/install-deps.sh

# Both builds that `make test` runs treat warnings as errors: none come back.
build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DFURLO_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DFURLO_SANITIZE=ON -DFURLO_BUILD_BENCH=OFF -DFURLO_WERROR=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

demo: build
	@mkdir -p $(DEMO_DIR)
	$(BUILD)/src/utils/furlo-cache --mesh examples/sphere.obj --name sphere --graph examples/sphere-fur.xml $(DEMO_DIR)/sphere.fur
	@start=$$(date +%s%N); \
	$(BUILD)/src/utils/furlo2ptc $(DEMO_DIR)/sphere.fur $(DEMO_DIR)/sphere.ptc; \
	end=$$(date +%s%N); \
	echo "furlo2ptc wrote $(DEMO_DIR)/sphere.ptc in $$(( (end - start) / 1000000 )) ms:"
	@$(BUILD)/src/utils/ptcinfo/furlo-ptcinfo $(DEMO_DIR)/sphere.ptc
	$(call preview,sphere)
	$(BUILD)/src/utils/furlo-cache --mesh examples/sphere.obj --name sphere --guides examples/sphere-guides.obj \
		--guide-attribute "$$(sed -n 1p examples/sphere-guides.values)" \
		--guide-attribute "$$(sed -n 2p examples/sphere-guides.values)" \
		--graph examples/sphere-groom.xml $(DEMO_DIR)/sphere-groom.fur
	scripts/make-density-map.py $(DEMO_DIR)/sphere-density.png
	@echo "The groom's scatter reads its density from $(DEMO_DIR)/sphere-density.png (a bald patch), found through QZ_IMAGE_PATH."
	@start=$$(date +%s%N); \
	QZ_IMAGE_PATH=$(DEMO_DIR) $(BUILD)/src/utils/furlo2ptc $(DEMO_DIR)/sphere-groom.fur $(DEMO_DIR)/sphere-groom.ptc; \
	end=$$(date +%s%N); \
	echo "furlo2ptc wrote $(DEMO_DIR)/sphere-groom.ptc in $$(( (end - start) / 1000000 )) ms:"
	@$(BUILD)/src/utils/ptcinfo/furlo-ptcinfo $(DEMO_DIR)/sphere-groom.ptc
	$(call preview,sphere-groom)
	$(BUILD)/src/utils/furlo-cache --mesh examples/sphere.obj --name sphere --graph examples/sphere-styled.xml \
		$(DEMO_DIR)/sphere-styled.fur
	@start=$$(date +%s%N); \
	$(BUILD)/src/utils/furlo2ptc $(DEMO_DIR)/sphere-styled.fur $(DEMO_DIR)/sphere-styled.ptc; \
	end=$$(date +%s%N); \
	echo "furlo2ptc wrote $(DEMO_DIR)/sphere-styled.ptc in $$(( (end - start) / 1000000 )) ms:"
	@$(BUILD)/src/utils/ptcinfo/furlo-ptcinfo $(DEMO_DIR)/sphere-styled.ptc
	$(call preview,sphere-styled)
	python3 scripts/stretch-guides.py examples/sphere-guides.obj $(DEMO_DIR)/sphere-guides-later.obj 1.3
	$(BUILD)/src/utils/furlo-cache --mesh examples/sphere.obj --name sphere --guides examples/sphere-guides.obj \
		--guide-set --guides-at 2=$(DEMO_DIR)/sphere-guides-later.obj --frames 1 2 \
		--graph examples/sphere-wind.xml $(DEMO_DIR)/sphere-wind.fur
	@for time in 1 2; do \
		start=$$(date +%s%N); \
		$(BUILD)/src/utils/furlo2ptc --time $$time $(DEMO_DIR)/sphere-wind.fur $(DEMO_DIR)/sphere-wind-$$time.ptc; \
		end=$$(date +%s%N); \
		echo "furlo2ptc wrote $(DEMO_DIR)/sphere-wind-$$time.ptc (time $$time) in $$(( (end - start) / 1000000 )) ms:"; \
		$(BUILD)/src/utils/ptcinfo/furlo-ptcinfo $(DEMO_DIR)/sphere-wind-$$time.ptc; \
		$(BUILD)/src/utils/ptcinfo/furlo-ptcinfo --preview $(DEMO_DIR)/sphere-wind-$$time.png $(DEMO_DIR)/sphere-wind-$$time.ptc; \
		echo "Preview: $(DEMO_DIR)/sphere-wind-$$time.png"; \
	done
	@python3 scripts/ptc-mean-displacement.py $(DEMO_DIR)/sphere-wind-1.ptc $(DEMO_DIR)/sphere-wind-2.ptc
	$(BUILD)/src/utils/furlo-cache --mesh examples/sphere.obj --name sphere --graph examples/sphere-reference.xml \
		$(DEMO_DIR)/sphere-reference.fur
	@echo "The reference graph grows a sparse long coat and merges it with $(DEMO_DIR)/sphere.fur read twice (the second copy moved 3 units along x)."
	@start=$$(date +%s%N); \
	FURLO_DEMO_DIR=$(DEMO_DIR) $(BUILD)/src/utils/furlo2ptc $(DEMO_DIR)/sphere-reference.fur $(DEMO_DIR)/sphere-reference.ptc; \
	end=$$(date +%s%N); \
	echo "furlo2ptc wrote $(DEMO_DIR)/sphere-reference.ptc in $$(( (end - start) / 1000000 )) ms:"
	@$(BUILD)/src/utils/ptcinfo/furlo-ptcinfo $(DEMO_DIR)/sphere-reference.ptc
	$(call preview,sphere-reference)
	$(BUILD)/src/utils/furlo-cache --mesh examples/sphere.obj --name sphere --graph examples/sphere-layers.xml \
		$(DEMO_DIR)/sphere-layers.fur
	@echo "The layered graph merges a dense short undercoat with a sparse long coat, curled on the upper half (a group) and coloured by a shader."
	@start=$$(date +%s%N); \
	$(BUILD)/src/utils/furlo2ptc $(DEMO_DIR)/sphere-layers.fur $(DEMO_DIR)/sphere-layers.ptc; \
	end=$$(date +%s%N); \
	echo "furlo2ptc wrote $(DEMO_DIR)/sphere-layers.ptc in $$(( (end - start) / 1000000 )) ms:"
	@$(BUILD)/src/utils/ptcinfo/furlo-ptcinfo $(DEMO_DIR)/sphere-layers.ptc
	$(call preview,sphere-layers)
	@echo "For a look inside: $(BUILD)/src/utils/ptcinfo/furlo-ptcinfo --points 10 $(DEMO_DIR)/sphere.ptc"

test-release: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# A few seconds of each reader's fuzzer; `make fuzz` runs each for
# FUZZ_SECONDS (scripts/fuzz.sh SECONDS [TARGET...] for a choice of them).
fuzz-smoke: deps
	JOBS=$(JOBS) scripts/fuzz.sh 5

fuzz: deps
	JOBS=$(JOBS) scripts/fuzz.sh $(FUZZ_SECONDS)

test: test-release test-asan fuzz-smoke

bench: build
	$(BUILD)/bench/furlo-bench-ptc
	$(BUILD)/bench/furlo-bench-expr
	$(BUILD)/bench/furlo-bench-node
	$(BUILD)/bench/furlo-bench-clumping
	$(BUILD)/bench/furlo-bench-trimesh
	$(BUILD)/bench/furlo-bench-subd
	$(BUILD)/bench/furlo-bench-strands
	$(BUILD)/bench/furlo-bench-comb
	$(BUILD)/bench/furlo-bench-fibre-node curl
	$(BUILD)/bench/furlo-bench-fibre-node scraggle,motion
	$(BUILD)/bench/furlo-bench-fibre-node direction
	$(BUILD)/bench/furlo-bench-fibre-node displacement
	$(BUILD)/bench/furlo-bench-fibre-node transform
	$(BUILD)/bench/furlo-bench-fibre-node shader
	$(BUILD)/bench/furlo-bench-texture
	$(BUILD)/bench/furlo-bench-fibre-node bend
	$(BUILD)/bench/furlo-bench-fibre-node blend
	$(BUILD)/bench/furlo-bench-fibre-node guide
	$(BUILD)/bench/furlo-bench-fibre-node attribute
	$(BUILD)/bench/furlo-bench-instance
	$(BUILD)/bench/furlo-bench-reference
	$(BUILD)/bench/furlo-bench-pipeline
	$(BUILD)/bench/furlo-bench-pipeline --scale
	$(BUILD)/bench/furlo-bench-pipeline --scraggle
	$(BUILD)/bench/furlo-bench-pipeline --density-map
	$(BUILD)/bench/furlo-bench-preview
	$(BUILD)/bench/furlo-bench-frames

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(DEMO_DIR) build-fuzz
