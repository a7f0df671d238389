# make test: install what is missing, build, install into .lib, run every test.
# make demo: the same set-up, then a short worked example.
# make check: R CMD build, then R CMD check --as-cran on the tarball; fails on
#   any ERROR or WARNING.
# make docs: regenerate man/*.Rd and NAMESPACE from the roxygen comments in R/.
# make sanitize, valgrind, gctorture, fuzz: the hardening runs (README.md).
R_PACKAGES := r-base-dev r-cran-testthat
# The model layer's tests, demo and vignette fit with mgcv (the network
# tests also on a future plan, with progress through progressr), and use
# MASS (negative binomial fits, the vignette's geyser data), hdf5r (the NWB
# reader) and surveillance (the vignette's weekly counts); the vignette is
# built with knitr, rmarkdown and pandoc. Every R package DESCRIPTION names
# must be in these lists: `make deps` stops, naming it, if one is not.
MODEL_PACKAGES := r-cran-mgcv r-cran-future r-cran-progressr r-cran-mass \
  r-cran-hdf5r r-cran-surveillance
VIGNETTE_PACKAGES := r-cran-knitr r-cran-rmarkdown pandoc
LIB := $(CURDIR)/.lib
NATIVE_LIB := $(CURDIR)/.lib-native

.PHONY: all deps install native test demo bench check docs clean vignette
.PHONY: sanitize valgrind gctorture fuzz
FUZZ_SECONDS ?= 60

all: test

deps:
	@sh tools/description-packages DESCRIPTION $(R_PACKAGES) $(MODEL_PACKAGES) $(VIGNETTE_PACKAGES)
	@sh tools/ensure-deps $(R_PACKAGES)

# R CMD INSTALL of the sources installs no vignette: make install installs a
# copy of the sources (in .stage/) to which it adds the vignette that
# R CMD build built and ran, kept in .vignette/ and built again only when
# vignettes/ or DESCRIPTION change (make vignette builds it anew).
VIGNETTE := $(CURDIR)/.vignette
STAGE := $(CURDIR)/.stage
VIGNETTE_SOURCES := $(wildcard vignettes/*) DESCRIPTION
STAGE_EXCLUDES := --exclude=.git --exclude=.lib --exclude=.lib-native \
  --exclude=.lib-sanitize --exclude=.stage --exclude=.vignette \
  --exclude=kelmora.Rcheck --exclude=fuzz/build --exclude=demo-output \
  --exclude='*.tar.gz' --exclude='*.o' --exclude='*.so' --exclude=build.log

install: deps $(VIGNETTE)/stamp
	@mkdir -p $(LIB)
	@rm -rf $(STAGE) && mkdir -p $(STAGE)/kelmora
	@tar -cf - $(STAGE_EXCLUDES) . | tar -xf - -C $(STAGE)/kelmora
	@cp -R $(VIGNETTE)/kelmora/build $(VIGNETTE)/kelmora/inst $(STAGE)/kelmora/
	R CMD INSTALL --preclean --no-multiarch --library=$(LIB) $(STAGE)/kelmora >.lib/install.log 2>&1 || (cat .lib/install.log; exit 1)

$(VIGNETTE)/stamp: $(VIGNETTE_SOURCES)
	@sh tools/ensure-deps $(R_PACKAGES) $(MODEL_PACKAGES) $(VIGNETTE_PACKAGES)
	@rm -rf $(VIGNETTE) && mkdir -p $(VIGNETTE)/tarball
	@echo "building the vignette (R CMD build)"
	@cd $(VIGNETTE)/tarball && R CMD build --no-manual $(CURDIR) >$(VIGNETTE)/build.log 2>&1 || (cat $(VIGNETTE)/build.log; exit 1)
	@tar -xzf $(VIGNETTE)/tarball/$(TARBALL) -C $(VIGNETTE) kelmora/build/vignette.rds kelmora/inst/doc
	@rm -rf $(VIGNETTE)/tarball
	@touch $@

vignette:
	rm -f $(VIGNETTE)/stamp
	$(MAKE) $(VIGNETTE)/stamp

# A second build with aggressive optimisation for the processor at hand; the
# test suite checks that it gives the same bits as the ordinary build.
native: deps
	@mkdir -p $(NATIVE_LIB)
	R_MAKEVARS_USER=$(CURDIR)/tools/native.mk R CMD INSTALL --preclean --no-multiarch --library=$(NATIVE_LIB) . >$(NATIVE_LIB)/install.log 2>&1 || (cat $(NATIVE_LIB)/install.log; exit 1)

test: native install
	@sh tools/ensure-deps $(MODEL_PACKAGES)
	KELMORA_NATIVE_LIB=$(NATIVE_LIB) Rscript tools/run-tests.R

demo: install
	@sh tools/ensure-deps $(MODEL_PACKAGES)
	R_LIBS=$(LIB) Rscript inst/demo/demo.R

# Times both filter kernels against the reference ones in reference/ (needs
# r-cran-bench), then each step of a history-filter fit at 1e6 and 1e7 bins
# (bench/model.R; its head lists the environment variables that choose them),
# then a design of three histories at 1e7 rows, then network simulations and
# fits at 5 and 20 units, one unit's fit against its flop floor and bam() at
# 1e6 and 1e7 bins, then the uses of a fitted network and the peak memory of
# its time rescaling, then simulations of a binned fit at up to 2e7 bins, then
# how soon Ctrl-C stops long kernel calls (bench/interrupt.R).
bench: install
	@sh tools/ensure-deps r-cran-bench $(MODEL_PACKAGES)
	R_LIBS=$(LIB) Rscript bench/bench.R
	R_LIBS=$(LIB) Rscript bench/model.R
	R_LIBS=$(LIB) Rscript bench/history_list.R
	R_LIBS=$(LIB) Rscript bench/network.R
	R_LIBS=$(LIB) Rscript bench/unit_fit.R
	R_LIBS=$(LIB) Rscript bench/network_simulation.R
	R_LIBS=$(LIB) Rscript bench/network_use.R
	R_LIBS=$(LIB) Rscript bench/network_rescaling.R
	R_LIBS=$(LIB) Rscript bench/simulate_fit.R
	R_LIBS=$(LIB) Rscript bench/interrupt.R

# checkbashisms (from devscripts) lets the check read the configure script;
# qpdf checks the size of the documents in inst/doc, where the vignette goes.
# The machine has no internet, so the CRAN incoming checks stay offline.
CHECK_PACKAGES := devscripts qpdf $(MODEL_PACKAGES) $(VIGNETTE_PACKAGES)
PACKAGE_VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := kelmora_$(PACKAGE_VERSION).tar.gz
check: deps
	@sh tools/ensure-deps $(CHECK_PACKAGES)
	rm -rf kelmora.Rcheck $(TARBALL)
	R CMD build --no-manual . >build.log 2>&1 || (cat build.log; exit 1)
	_R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false R CMD check --as-cran --no-manual $(TARBALL)
	@! grep -E '^Status:.*(ERROR|WARNING)' kelmora.Rcheck/00check.log
	@echo "testthat expectations run by R CMD check:"
	@sed -n 's/^\[ FAIL \([0-9]*\) | WARN [0-9]* | SKIP \([0-9]*\) | PASS \([0-9]*\) \]$$/check: \3 passed, \1 failed, \2 skipped/p' \
	  kelmora.Rcheck/tests/testthat.Rout | tail -n 1

docs:
	@sh tools/ensure-deps r-cran-roxygen2
	Rscript -e 'roxygen2::roxygenise(load_code = roxygen2::load_source)'

# The whole test suite (its model fits need mgcv) against a build with
# AddressSanitizer and UBSan;
# clang's OpenMP runtime comes from libomp-14-dev.
sanitize: deps
	@sh tools/ensure-deps clang-14 libclang-rt-14-dev libomp-14-dev $(MODEL_PACKAGES)
	sh tools/sanitize.sh

# Every entry point and the whole test suite under valgrind's memcheck.
valgrind: install
	@sh tools/ensure-deps valgrind $(MODEL_PACKAGES)
	sh tools/valgrind.sh

# The hostile inputs, plain and under gctorture: the same outcomes, and no
# stack imbalance reported.
gctorture: install
	KELMORA_LIB=$(LIB) Rscript tools/run-hostile-inputs.R --gctorture

# libFuzzer harnesses of the kernels: regressions, then FUZZ_SECONDS each.
fuzz: deps
	@sh tools/ensure-deps clang-14 libclang-rt-14-dev
	FUZZ_SECONDS=$(FUZZ_SECONDS) sh tools/fuzz.sh

clean:
	rm -rf $(LIB) $(NATIVE_LIB) $(STAGE) $(VIGNETTE) src/*.o src/*.so
	rm -rf kelmora.Rcheck $(TARBALL) build.log src/Makevars
