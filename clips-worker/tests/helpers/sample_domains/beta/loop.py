from kelo_clips.core.loops import LoopStep
from sample_domains import record

STEPS = (LoopStep("discovery", 10, record("beta scan")),)
